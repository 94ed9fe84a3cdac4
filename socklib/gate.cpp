// Finding the resident stack, registering with it, and the one gate every
// request passes through.
#include "stackif.h"

#include "code.h"
#include "sockutil.h"

// Scans a range of interrupt vectors for a handler carrying the stack's signature, then registers
// the client's event entries there. Control runs from init_tcp_protocol through find_tcp_signature
// and register_tcp_client to tcp_api_int86, which fails every request while tcp_loaded_flag is 0.
// The client id handed back at registration is stamped into each later control block, and results
// come back in that block, not in registers.
int16 tcp_loaded_flag = 0;
int16 tcp_dos_int = 0;
uint16 clientid = 0xFFFF;
uint16 clientvm = 0;

namespace {

// The stack far-calls an entry with CX:DX holding the event record.
template <typename T>
far_void entry_point(void (*notify)(far_ptr<T>)) {
  return pc::make_entry([notify](pc::Regs& r) { notify(far_ptr<T>{r.cx, r.dx}); });
}

API_REGISTER_STRUCT load_reg_client() {
  API_REGISTER_STRUCT r{};
  r.ctrl.length = API_LEN_REGISTER;
  r.ctrl.majorfunct = API_MAJOR_CLIENT;
  r.ctrl.minorfunct = API_CLIENT_REGISTER;
  r.client_tcp_status_notify = entry_point(tcp_client_status_notify);
  r.client_tcp_receive_notify = entry_point(tcp_client_receive_notify);
  r.client_tcp_transmit_notify = entry_point(tcp_client_transmit_notify);
  r.client_ppp_notify = entry_point(tcp_client_ppp_notify);
  r.client_ping_notify = entry_point(tcp_client_ping_notify);
  r.client_dns_notify = entry_point(tcp_client_dns_notify);
  r.client_udp_notify = entry_point(tcp_client_udp_notify);
  return r;
}

API_CTRL deregister = {API_LEN_CTRL, 0, API_MAJOR_CLIENT, API_CLIENT_DEREGISTER, 0};

}  // namespace

API_REGISTER_STRUCT reg_client = load_reg_client();

int16 find_tcp_signature(far_text signature) {
  const char* sig = signature.get();
  if (sig == nullptr) return 0;
  int16 n = 0;
  while (sig[n] != 0) n++;
  // An empty signature would match the first readable handler at k = 0.
  if (n == 0) return 0;
  for (int16 v = API_FIRST_VECTOR; v <= API_LAST_VECTOR; v++) {
    far_void h = socklib_getvector(v);
    // segment 0 is real memory, so a null vector reads the table itself
    const byte* code = static_cast<const byte*>(pc_far_resolve(h.seg, h.off));
    if (code == nullptr) continue;
    // a vector near the end of memory or of its segment: no reading past it
    long room = h.seg < pc::Memory::kFirstSelector
                    ? long(pc::Memory::kLowSize) - ((long(h.seg) << 4) + h.off)
                    : 0x10000L - h.off;
    // The whole signature must fit in the room left: with 16 bytes left and n = 8, k stops after
    // 8.
    for (int16 k = 0; k < API_SIGNATURE_WINDOW && k + n <= room; k++) {
      int16 i = 0;
      while (i < n && code[k + i] == byte(sig[i])) i++;
      if (i == n) return v;
    }
  }
  return 0;
}

// Returns 0 once registered, 1 when registration fails or the other signature is found, 2 when
// neither signature is present.
int16 init_tcp_protocol(void) {
  init_hostcache();
  int16 v = find_tcp_signature(far_of(API_SIGNATURE));
  if (v != 0) {
    tcp_dos_int = v;
    // Set before registering, since registration itself goes through tcp_api_int86; cleared again
    // on failure so later requests are refused.
    tcp_loaded_flag = 1;
    if (register_tcp_client(far_of(&reg_client)) == 0) return 0;
    tcp_loaded_flag = 0;
    return 1;
  }
  // another kind of resident program holds the range
  if (find_tcp_signature(far_of(API_OTHER_SIGNATURE)) != 0) return 1;
  return 2;
}

int16 register_tcp_client(far_ptr<API_REGISTER_STRUCT> ptr) {
  API_REGISTER_STRUCT* reg = ptr.get();
  if (reg == nullptr) return -1;
  reg->ctrl.length = API_LEN_REGISTER;
  reg->ctrl.majorfunct = API_MAJOR_CLIENT;
  reg->ctrl.minorfunct = API_CLIENT_REGISTER;
  int16 rc = tcp_api_int86(far_ptr<API_CTRL>::cast(ptr));
  // The ids are read from the block only after the call, and -1 keeps the old ones.
  if (rc != -1) {
    clientid = uint16(reg->client_id);
    clientvm = uint16(reg->client_vm);
  }
  return rc;
}

int16 deregister_tcp_client(void) { return tcp_api_int86(far_of(&deregister)); }

int16 tcp_api_int86(far_ptr<API_CTRL> block) {
  if (tcp_loaded_flag == 0) return -1;
  API_CTRL* ctrl = block.get();
  if (ctrl == nullptr) return -1;
  ctrl->clientid = int16(clientid);
  // Preset to failure, so a handler that never writes the block reads as -1.
  ctrl->return_code = -1;
  pc::Regs& r = pc::regs();
  r.cx = block.off;
  r.dx = block.seg;
  socklib_tcp_api_interrupt(tcp_dos_int);
  return ctrl->return_code;
}

void socklib_tcp_api_interrupt(int16 vector) {
  pc::Regs& r = pc::regs();
  // The handler may change these registers, so they are put back afterwards; CX and DX are not.
  word di = r.di, si = r.si, ds = r.ds, bp = r.bp;
  if (vector != 0) pc::int86(byte(vector));
  r.di = di;
  r.si = si;
  r.ds = ds;
  r.bp = bp;
}
