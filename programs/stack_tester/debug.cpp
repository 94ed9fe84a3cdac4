// The stack tester's module: its own call gate, service calls and static
// request blocks, the teletype output and the program's steps.
#include "debug.h"

#include <cstring>
#include <ctime>

#include "code.h"
#include "cpu.h"
#include "dos.h"
#include "machine.h"

// ---------------------------------------------------------------------------
// Call gate state and the program's records

int16 tcp_loaded_flag = 0;
// Zero stands for no vector: the gate calls through this number when it lies in 1 to 255, and
// otherwise leaves the block's return code at -1.
uint16 tcp_dos_int = 0;
// The gate stamps this into the block of every request. It stays 0 until register_tcp_client takes
// over the id the stack handed out.
uint16 clientid = 0;
uint16 clientvm = 0;

static API_REGISTER_STRUCT reg_client_at_load(void) {
  API_REGISTER_STRUCT r;
  std::memset(&r, 0, sizeof r);  // every entry point null
  r.ctrl.length = API_LEN_REGISTER;
  r.ctrl.majorfunct = API_MAJOR_CLIENT;
  r.ctrl.minorfunct = API_CLIENT_REGISTER;
  return r;
}

// Filled by a function call at static initialization. stack_tester_load repeats that call, so a
// second run does not see the ids and return code of the first.
API_REGISTER_STRUCT reg_client = reg_client_at_load();
API_STAT_STRUCT stats;
API_BOOTP_STRUCT udp_bootp;
uint32 bootp_xid = 0;
// Shared scratch for the short number texts. The longest one written here is int_to_ascii's, such
// as "-32768" with its NUL, 7 bytes.
char temp[10];

int16 ping_done_flag = 1;
int16 dns_done_flag = 1;
API_CB_PING pingresponse;

// One pre-initialised block per fixed-size request kind.
static API_CTRL deregister = {API_LEN_CTRL, 0, API_MAJOR_CLIENT, API_CLIENT_DEREGISTER, 0};
// The minor function is 0 as a placeholder: set_ip_config writes the index of the wanted setting
// there before the block goes out. The three blocks below work the same way.
static API_IP_STRUCT set_ipconfig = {{API_LEN_IP, 0, API_MAJOR_SET_IP, 0, 0}, {0, 0, 0, 0}};
static API_IP_STRUCT get_ipconfig = {{API_LEN_IP, 0, API_MAJOR_GET_IP, 0, 0}, {0, 0, 0, 0}};
static API_STR_STRUCT set_strconfig = {{API_LEN_STR, 0, API_MAJOR_SET_STR, 0, 0}, {}};
static API_STR_STRUCT get_strconfig = {{API_LEN_STR, 0, API_MAJOR_GET_STR, 0, 0}, {}};
static API_TCPREAD_STRUCT tcpread = {{API_LEN_TCPREAD, 0, API_MAJOR_TCP, API_TCP_READ, 0}, 0, 0};
static API_TCPSEND_STRUCT tcpsend = {{API_LEN_TCPSEND, 0, API_MAJOR_TCP, API_TCP_SEND, 0}, 0, 0, 0};
static API_TCPCLOSE_STRUCT tcpclose = {{API_LEN_TCPCLOSE, 0, API_MAJOR_TCP, API_TCP_CLOSE, 0}, 0, 0};
static API_TCPCLOSE_STRUCT tcpabort = {{API_LEN_TCPCLOSE, 0, API_MAJOR_TCP, API_TCP_ABORT, 0}, 0, 0};
static API_DNS_STRUCT dnsresolve = {{API_LEN_DNS, 0, API_MAJOR_DNS, API_DNS_RESOLVE, 0}, 0, {}};
static API_UDPREGISTER_STRUCT udpregister = {
    {API_LEN_UDPREGISTER, 0, API_MAJOR_UDP, API_UDP_REGISTER, 0}, 0, 0};
static API_CTRL clearstat = {API_LEN_CTRL, 0, API_MAJOR_STAT, API_STAT_ZERO, 0};

// Puts back the call gate state, the registration block, the statistics, the BOOTP block and the
// done flags. The static request blocks are left alone, since their callers refill the variable
// request fields before use.
void stack_tester_load(void) {
  tcp_loaded_flag = 0;
  tcp_dos_int = 0;
  clientid = 0;
  clientvm = 0;
  reg_client = reg_client_at_load();
  std::memset(&stats, 0, sizeof stats);
  std::memset(&udp_bootp, 0, sizeof udp_bootp);
  bootp_xid = 0;
  ping_done_flag = 1;
  dns_done_flag = 1;
}

// ---------------------------------------------------------------------------
// Finding the stack, registration, the gate

// DOS function 35h: the handler address of a vector.
static far_void getvector(int16 vector) {
  pc::require_dos();
  pc::Regs& r = pc::regs();
  // AH carries the DOS function and AL the vector, so vector 0x61 gives AX = 0x3561. The handler
  // address comes back in ES:BX.
  r.ax = word(0x3500 | (vector & 0xFF));
  pc::int86(0x21);
  return far_void{r.bx, r.es};
}

// Looks for the signature text in the first API_SIGNATURE_WINDOW starting offsets of each handler,
// from the lowest vector up, and returns the first vector that matches. A return of 0 means not
// found, and also covers a null or empty signature.
int16 find_tcp_signature(far_text signature) {
  const char* sig = signature.get();
  if (sig == nullptr) return 0;
  int16 n = 0;
  while (sig[n] != 0) n++;
  // An empty text would match at the first readable handler, so it is turned away here.
  if (n == 0) return 0;
  for (int16 v = API_FIRST_VECTOR; v <= API_LAST_VECTOR; v++) {
    far_void h = getvector(v);
    // segment 0 is real memory: a null vector reads the table itself
    const byte* code = static_cast<const byte*>(pc_far_resolve(h.seg, h.off));
    if (code == nullptr) continue;
    // a vector near the end of memory or of its segment: no reading past it
    long room = h.seg < pc::Memory::kFirstSelector
                    ? long(pc::Memory::kLowSize) - ((long(h.seg) << 4) + h.off)
                    : 0x10000L - h.off;
    // The whole signature has to fit in the room left. With a handler at offset 0xFFFA of a
    // selector segment there are 6 bytes, so a 5-byte signature is tried at k = 0 and k = 1 and no
    // further.
    for (int16 k = 0; k < API_SIGNATURE_WINDOW && k + n <= room; k++) {
      int16 i = 0;
      while (i < n && code[k + i] == byte(sig[i])) i++;
      if (i == n) return v;
    }
  }
  return 0;
}

// Sets the block's length and function codes itself, so a caller prepares just the rest. The block
// must stay readable after the call, because the ids are taken from it.
int16 register_tcp_client(far_ptr<API_REGISTER_STRUCT> ptr) {
  API_REGISTER_STRUCT* reg = ptr.get();
  if (reg == nullptr) return -1;
  reg->ctrl.length = API_LEN_REGISTER;
  reg->ctrl.majorfunct = API_MAJOR_CLIENT;
  reg->ctrl.minorfunct = API_CLIENT_REGISTER;
  int16 rc = tcp_api_int86(far_ptr<API_CTRL>::cast(ptr));
  // The ids are adopted for any result but -1, and from then on the gate puts the client id into
  // later requests.
  if (rc != -1) {
    clientid = uint16(reg->client_id);
    clientvm = uint16(reg->client_vm);
  }
  return rc;
}

int16 deregister_tcp_client(void) { return tcp_api_int86(far_of(&deregister)); }

// Every service call in this module ends up here. The block's address goes to the stack in DX:CX,
// and the answer is read back from the same block, so the block must remain in place until the
// call returns. Before tcp_loaded_flag is set, or for a null block, the result is -1 and nothing
// is called.
int16 tcp_api_int86(far_ptr<API_CTRL> block) {
  if (tcp_loaded_flag == 0) return -1;
  API_CTRL* ctrl = block.get();
  if (ctrl == nullptr) return -1;
  ctrl->clientid = int16(clientid);
  // Preset to failure, so that a call which finds no handler to enter still reports -1.
  ctrl->return_code = -1;
  pc::Regs& r = pc::regs();
  r.cx = block.off;
  r.dx = block.seg;
  // PUSHF; CLI; CALL FAR [0000:vector*4] -- the stack returns with an IRET,
  // which gives back the caller's interrupt flag.
  pc::Cpu& cpu = pc::machine().cpu();
  // The earlier interrupt state is kept in `was` and must be restored on the way out, whether or
  // not a handler was entered. An early return between the two would leave interrupts off.
  bool was = cpu.save_and_cli();
  far_void entry = far_void::null();
  if (tcp_dos_int != 0 && tcp_dos_int < 256) {
    // A real-mode vector takes 4 bytes, offset first and then segment, so vector 0x61 is read from
    // 0000:0184. The slot is read afresh on each call, which means a changed vector is followed.
    const byte* slot = static_cast<const byte*>(pc_far_resolve(0, word(tcp_dos_int * 4)));
    std::memcpy(&entry, slot, sizeof entry);
  }
  if (!entry.is_null()) pc::far_call(entry);
  cpu.restore(was);
  return ctrl->return_code;
}

// Copies at most len - 1 characters and pads the rest of the field with NULs: "abcde" with len 4
// becomes "abc". A null source gives an empty string. len must be at least 1, and the source must
// not overlap the destination, which is cleared before the source is read.
int16 tcp_api_strncpy(far_text dst, far_text src, int16 len) {
  char* d = dst.get();
  const char* s = src.get();
  for (int16 i = 0; i < len; i++) d[i] = 0;
  if (s != nullptr) {
    for (int16 i = 0; i < len; i++) {
      d[i] = s[i];
      if (s[i] == 0) break;
    }
  }
  d[len - 1] = 0;
  return len;
}

// ---------------------------------------------------------------------------
// Service calls

int16 set_ip_config(int16 index, far_ptr<uint8> ip) {
  set_ipconfig.ctrl.minorfunct = uint8(index);
  // Four bytes are copied from the caller, so ip must not be null. A pointer returned by
  // get_ip_config is fine here, because it lies in a different block.
  std::memcpy(set_ipconfig.ip, ip.get(), 4);
  return tcp_api_int86(far_of(&set_ipconfig.ctrl));
}

// Returns a pointer into the static request block, so the next call overwrites the address. The
// four bytes are cleared beforehand, so a request the gate refuses yields 0.0.0.0.
far_ptr<uint8> get_ip_config(int16 index) {
  get_ipconfig.ctrl.minorfunct = uint8(index);
  std::memset(get_ipconfig.ip, 0, 4);
  tcp_api_int86(far_of(&get_ipconfig.ctrl));
  return far_of(get_ipconfig.ip);
}

int16 set_str_config(int16 index, far_text str) {
  set_strconfig.ctrl.minorfunct = uint8(index);
  tcp_api_strncpy(far_of(set_strconfig.string), str, API_STR_SIZE);
  return tcp_api_int86(far_of(&set_strconfig.ctrl));
}

// The text lives in one static block shared by all indexes: print or copy it before asking for
// another setting.
far_text get_str_config(int16 index) {
  get_strconfig.ctrl.minorfunct = uint8(index);
  tcp_api_int86(far_of(&get_strconfig.ctrl));
  return far_of(get_strconfig.string);
}

// A caller's block gets its length and codes here.
static int16 caller_block(far_ptr<API_CTRL> block, int16 length, uint8 major, uint8 minor) {
  API_CTRL* ctrl = block.get();
  if (ctrl == nullptr) return -1;
  ctrl->length = length;
  ctrl->majorfunct = major;
  ctrl->minorfunct = minor;
  return tcp_api_int86(block);
}

int16 open_tcp(far_ptr<API_TCPOPEN_STRUCT> ptr) {
  return caller_block(far_ptr<API_CTRL>::cast(ptr), API_LEN_TCPOPEN, API_MAJOR_TCP, API_TCP_OPEN);
}

int16 listen_tcp(far_ptr<API_TCPOPEN_STRUCT> ptr) {
  return caller_block(far_ptr<API_CTRL>::cast(ptr), API_LEN_TCPOPEN, API_MAJOR_TCP,
                      API_TCP_LISTEN);
}

int16 read_tcp(uint16 tid, uint16 window_size) {
  tcpread.tid = int16(tid);
  tcpread.window_size = window_size;
  return tcp_api_int86(far_of(&tcpread.ctrl));
}

int16 write_tcp(uint16 tid, uint16 count) {
  tcpsend.tid = int16(tid);
  tcpsend.datalen = count;
  // Both write functions use the same block, so the flag has to be set each time; otherwise a
  // plain write after a pushed one would still carry 1.
  tcpsend.flag = 0;
  return tcp_api_int86(far_of(&tcpsend.ctrl));
}

int16 write_tcp_push(uint16 tid, uint16 count) {
  tcpsend.tid = int16(tid);
  tcpsend.datalen = count;
  tcpsend.flag = 1;
  return tcp_api_int86(far_of(&tcpsend.ctrl));
}

int16 close_tcp(uint16 tid) {
  tcpclose.tid = int16(tid);
  return tcp_api_int86(far_of(&tcpclose.ctrl));
}

int16 abort_tcp(uint16 tid) {
  tcpabort.tid = int16(tid);
  return tcp_api_int86(far_of(&tcpabort.ctrl));
}

int16 ping(far_ptr<API_PING_STRUCT> ptr) {
  // Cleared ahead of the gate call, so that ping_check_done returns null from here on until the
  // flag is nonzero again.
  ping_done_flag = 0;
  return caller_block(far_ptr<API_CTRL>::cast(ptr), API_LEN_PING, API_MAJOR_PING, API_PING_SEND);
}

far_ptr<API_CB_PING> ping_check_done(void) {
  return ping_done_flag != 0 ? far_of(&pingresponse) : far_ptr<API_CB_PING>::null();
}

int16 ping_abort(far_ptr<API_PING_STRUCT> ptr) {
  return caller_block(far_ptr<API_CTRL>::cast(ptr), API_LEN_PING, API_MAJOR_PING,
                      API_PING_ABORT);
}

int16 dns_resolve_name(far_text host) {
  dns_done_flag = 0;
  // Set again on each call because dns_abort shares this block and leaves its own function code in
  // it.
  dnsresolve.ctrl.minorfunct = API_DNS_RESOLVE;
  tcp_api_strncpy(far_of(dnsresolve.name), host, API_DNS_NAME_SIZE);
  return tcp_api_int86(far_of(&dnsresolve.ctrl));
}

int16 dns_check_done(void) { return dns_done_flag; }

int16 dns_abort(far_text host) {
  dnsresolve.ctrl.minorfunct = API_DNS_ABORT;
  tcp_api_strncpy(far_of(dnsresolve.name), host, API_DNS_NAME_SIZE);
  return tcp_api_int86(far_of(&dnsresolve.ctrl));
}

int16 udp_rcv_register(uint16 srcport, uint16 dstport) {
  // Registering and unregistering share one block, so each writes its own function code first.
  udpregister.ctrl.minorfunct = API_UDP_REGISTER;
  udpregister.src_port = srcport;
  udpregister.dst_port = dstport;
  return tcp_api_int86(far_of(&udpregister.ctrl));
}

int16 udp_rcv_unregister(uint16 srcport, uint16 dstport) {
  udpregister.ctrl.minorfunct = API_UDP_UNREGISTER;
  udpregister.src_port = srcport;
  udpregister.dst_port = dstport;
  return tcp_api_int86(far_of(&udpregister.ctrl));
}

int16 udp_raw_send(far_ptr<API_UDPSEND_STRUCT> udpptr) {
  API_UDPSEND_STRUCT* udp = udpptr.get();
  if (udp == nullptr) return -1;
  // The length covers the fixed part plus the payload, so data_len must be filled in before this
  // call.
  udp->ctrl.length = int16(udp->data_len + API_LEN_UDPSEND);
  udp->ctrl.majorfunct = API_MAJOR_UDP;
  udp->ctrl.minorfunct = API_UDP_SEND;
  return tcp_api_int86(far_ptr<API_CTRL>::cast(udpptr));
}

int16 get_tcp_stats(far_ptr<API_STAT_STRUCT> ptr) {
  return caller_block(far_ptr<API_CTRL>::cast(ptr), API_LEN_STAT, API_MAJOR_STAT, API_STAT_READ);
}

int16 zero_tcp_stats(void) { return tcp_api_int86(far_of(&clearstat)); }

int16 get_memory_stats(far_ptr<API_MEMSTAT_STRUCT> ptr) {
  return caller_block(far_ptr<API_CTRL>::cast(ptr), API_LEN_MEMSTAT, API_MAJOR_STAT,
                      API_STAT_MEMORY);
}

// ---------------------------------------------------------------------------
// Output and text

void print_byte(char character) {
  pc::Regs& r = pc::regs();
  r.ax = word(0x0E00 | byte(character));  // teletype output
  r.bx = 0;                               // display page 0
  pc::int86(0x10);
}

void print_bios(far_text string) {
  const char* s = string.get();
  if (s == nullptr) return;
  while (*s != 0) print_byte(*s++);
}

// A text field of the stack's: printed up to its NUL, never past the field.
static void print_field(far_text string, int16 size) {
  const char* s = string.get();
  // The size is tested before the character is read, so a field without a NUL is not read past its
  // end.
  for (int16 i = 0; i < size && s[i] != 0; i++) print_byte(s[i]);
}

// Writes five digits with leading zeros and then slides the text left, so string must hold 6 bytes
// even for a small number. For 42 it builds "00042", counts 3 zeros and moves the 3 bytes of "42"
// and its NUL to the front.
void uint_to_ascii(uint16 number, far_text string) {
  char* s = string.get();
  for (int i = 4; i >= 0; i--) {
    s[i] = char('0' + number % 10);
    number = uint16(number / 10);
  }
  s[5] = 0;
  int zeros = 0;
  while (zeros < 4 && s[zeros] == '0') zeros++;
  std::memmove(s, s + zeros, std::size_t(6 - zeros));
}

// The counters are 32 bits wide: ten digits, so string must hold 11 bytes.
void ulong_to_ascii(uint32 number, far_text string) {
  char* s = string.get();
  for (int i = 9; i >= 0; i--) {
    s[i] = char('0' + number % 10);
    number /= 10;
  }
  s[10] = 0;
  int zeros = 0;
  while (zeros < 9 && s[zeros] == '0') zeros++;
  std::memmove(s, s + zeros, std::size_t(11 - zeros));
}

// Signed decimal: string must hold 7 bytes.
void int_to_ascii(int16 number, far_text string) {
  char* s = string.get();
  if (number < 0) {
    s[0] = '-';
    // Widening before the negation lets -32768 become 32768, which fits a uint16. The digits start
    // after the sign, hence one byte more than uint_to_ascii needs.
    uint_to_ascii(uint16(-int32(number)), far_of(s + 1));
  } else {
    uint_to_ascii(uint16(number), string);
  }
}

// Lower-case hexadecimal without leading zeros: string must hold 5 bytes.
void hex_to_ascii(uint16 number, far_text string) {
  static const char digits[] = "0123456789abcdef";
  char* s = string.get();
  for (int i = 3; i >= 0; i--) {
    s[i] = digits[number & 0xF];
    number = uint16(number >> 4);
  }
  s[4] = 0;
  int zeros = 0;
  while (zeros < 3 && s[zeros] == '0') zeros++;
  std::memmove(s, s + zeros, std::size_t(5 - zeros));
}

void ip_to_ascii(far_text string, far_ptr<uint8> ip_adr) {
  char* s = string.get();
  const uint8* ip = ip_adr.get();
  char part[6];
  s[0] = 0;
  for (int i = 0; i < 4; i++) {
    if (i > 0) std::strcat(s, ".");
    uint_to_ascii(ip[i], far_of(part));
    std::strcat(s, part);
  }
}

void ethernet_to_ascii(far_text string, far_ptr<uint8> eth_adr) {
  char* s = string.get();
  const uint8* eth = eth_adr.get();
  char part[5];
  s[0] = 0;
  for (int i = 0; i < 6; i++) {
    if (i > 0) std::strcat(s, "-");
    // Leading zeros are dropped, so a byte 0x0A appears as "a". With two digits at most per byte,
    // six bytes and five dashes need up to 18 bytes with the NUL.
    hex_to_ascii(eth[i], far_of(part));
    std::strcat(s, part);
  }
}

// ---------------------------------------------------------------------------
// The BOOTP request

void send_bootp_request(void) {
  std::memset(&udp_bootp, 0, sizeof udp_bootp);
  // BOOTP's well-known ports: the client's is 68 and the server's 67. The all-ones IP and Ethernet
  // addresses below make it a broadcast, as no server address is known yet.
  udp_bootp.src_port = 68;
  udp_bootp.dst_port = 67;
  std::memset(udp_bootp.dst_ip, 0xFF, 4);
  std::memset(udp_bootp.dst_eth, 0xFF, 6);
  // udp_raw_send derives the block's length from this field.
  udp_bootp.data_len = sizeof(BOOTPKT);

  bootp_xid = uint32(std::time(nullptr));

  BOOTPKT& bp = udp_bootp.bp;
  // A BOOTP request (1) over Ethernet (hardware type 1) with 6-byte hardware addresses.
  bp.op = 1;
  bp.htype = 1;
  bp.hlen = 6;
  bp.hops = 0;
  byte* xid = reinterpret_cast<byte*>(&bp.xid);  // least significant byte first
  for (int i = 0; i < 4; i++) xid[i] = byte(bootp_xid >> (8 * i));
  byte* secs = reinterpret_cast<byte*>(&bp.secs);
  secs[0] = 0x01;
  secs[1] = 0x00;
  bp.flags = 0;

  udp_raw_send(far_ptr<API_UDPSEND_STRUCT>::cast(far_of(&udp_bootp)));
}

// ---------------------------------------------------------------------------
// The program

static void print_text(const char* text) { print_bios(far_of(text)); }

// Runs in a fixed order: find the vector, open the gate, print the stack's settings and counters,
// try a registration, then register for UDP and broadcast. Without a vector it returns 0 before
// making a service call.
int16 stack_tester_probe(void) {
  char temp1[20];

  print_text("\r\nTCP/IP PROTOCOL STACK TESTER ");
  print_text("- resident stack check and BOOTP probe");
  print_text("\r\n\r\nSoftware Interrupt: ");

  int16 vector = find_tcp_signature(far_of(API_SIGNATURE));
  if (vector == 0) {
    print_text("Not found");
    print_text("\r\n\r\n");
    return 0;
  }
  print_text("0x");
  hex_to_ascii(uint16(vector), far_of(temp));
  print_text(temp);
  // Both values must be set before the first service call, since the gate returns -1 while the
  // flag is 0 and enters no handler while the vector is 0.
  tcp_loaded_flag = 1;
  tcp_dos_int = uint16(vector);

  print_text("\r\nTCP Version: ");
  print_field(get_str_config(API_STRCFG_VERSION), API_STR_SIZE);
  print_text("\r\nTCP Vector: ");
  print_field(get_str_config(API_STRCFG_VECTOR), API_STR_SIZE);
  print_text("\r\nDriver: ");
  print_field(get_str_config(API_STRCFG_DRIVER), API_STR_SIZE);
  print_text("\r\nDriver Info: ");
  print_field(get_str_config(API_STRCFG_DRIVER_INFO), API_STR_SIZE);

  print_text("\r\nEthernet Adr: ");
  // The Ethernet address comes back in the string field as six raw bytes, not as text, so it is
  // cast and formatted here instead of printed as a field.
  ethernet_to_ascii(far_of(temp1),
                    far_ptr<uint8>::cast(get_str_config(API_STRCFG_ETHERNET)));
  print_text(temp1);

  // Cleared first, so the counters print as 0 if the gate refuses the request.
  std::memset(&stats, 0, sizeof stats);
  get_tcp_stats(far_of(&stats));
  print_text("\r\nDriver TX/RX: ");
  ulong_to_ascii(stats.net_tx_frames, far_of(temp1));
  print_text(temp1);
  print_text("  ");
  ulong_to_ascii(stats.net_rx_frames, far_of(temp1));
  print_text(temp1);

  static const char* const ip_labels[] = {"\r\nIP Adr: ", "\r\nSubnet: ", "\r\nGateway: ",
                                          "\r\nDNS1: ",   "\r\nDNS2: ",   "\r\nDNS3: "};
  for (int16 index = API_IPCFG_ADDRESS; index <= API_IPCFG_DNS3; index++) {
    // The labels are picked by index - 1, so the table must keep the order of the API_IPCFG_
    // values and gain an entry whenever the range grows.
    print_text(ip_labels[index - 1]);
    ip_to_ascii(far_of(temp1), get_ip_config(index));
    print_text(temp1);
  }

  print_text("\r\nDomain: ");
  print_field(get_str_config(API_STRCFG_DOMAIN), API_STR_SIZE);

  // Registration is only a probe: a successful one is undone at once.
  print_text("\r\nRegistering with TCP protocol stack\r\n");
  // Deregistration uses a block of its own, so reg_client still holds the registration's results
  // for the lines printed below.
  if (register_tcp_client(far_of(&reg_client)) == 0) deregister_tcp_client();

  print_text("Return Code: ");
  int_to_ascii(reg_client.ctrl.return_code, far_of(temp));
  print_text(temp);
  print_text("\r\n");
  print_text("Client ID: ");
  int_to_ascii(reg_client.client_id, far_of(temp));
  print_text(temp);
  print_text("\r\n");
  print_text("Client VM: ");
  int_to_ascii(reg_client.client_vm, far_of(temp));
  print_text(temp);
  print_text("\r\n");
  print_text("Stack DS: 0x");
  hex_to_ascii(uint16(reg_client.stack_ds), far_of(temp));
  print_text(temp);
  print_text("\r\n");

  // Port 68 stays registered: the answer to the broadcast is for it.
  udp_rcv_register(68, 68);
  send_bootp_request();
  return 1;
}
