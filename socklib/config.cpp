// SOCKET.CFG, the environment overrides and the text routines.
#include "sockint.h"
#include "sockutil.h"

char config_filename[11] = "SOCKET.CFG";
char keyword_list[39] = "IP SUBNET GW DNS1 DNS2 DNS3 DOMAIN # .";
uint8 tcp_ip[4];
uint8 tcp_subnet[4];
uint8 tcp_gateway[4];
uint8 tcp_dns1[4];
uint8 tcp_dns2[4];
uint8 tcp_dns3[4];
char tcp_domain_name[32];

// The words being read: a keyword word (at most 15 characters) and its
// value word (at most 29), and the address of a host line.
static char firstword[30];
static char buffer[30];
static uint8 host_ip[4];

enum { KEY_WORD_LEN = 16, VALUE_WORD_LEN = 30, MAX_CONFIG_HOSTS = 10 };
enum { KEY_DOMAIN = 6, KEY_COMMENT = 7 };

static uint8* const keyword_globals[6] = {tcp_ip,   tcp_subnet, tcp_gateway,
                                          tcp_dns1, tcp_dns2,   tcp_dns3};

static far_ptr<uint8> bytes_of(char* p) { return far_ptr<uint8>::cast(far_of(p)); }

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One environment override: converted aside, so that an invalid value
// leaves the setting (and what the stack has) as the file made it.
static int16 env_override(const char* name, uint8* global, int16 item) {
  far_text value = get_env_string(far_of(name));
  if (value.is_null()) return 0;
  uint8 ip[4];
  if (ascii_to_ip(value, far_of(&ip[0])) == 0) {
    for (int16 i = 0; i < 4; i++) global[i] = ip[i];
    set_ip_config(item, far_of(&global[0]));
  }
  return 1;
}

int16 read_tcp_configuration(void) {
  int16 fd = socklib_open_file(far_of(&config_filename[0]), 0);
  if (fd == -1) return 1;

  int16 error = 0;
  int16 hosts = 0;
  for (;;) {
    if (read_next_word(fd, bytes_of(firstword), KEY_WORD_LEN) == -1) break;
    int16 index = get_keyword_index(far_of(&firstword[0]));
    read_next_word(fd, bytes_of(buffer), VALUE_WORD_LEN);
    if (index >= 0 && index < KEY_DOMAIN) {
      uint8* g = keyword_globals[index];
      if (ascii_to_ip(far_of(&buffer[0]), far_of(&g[0])) != 0) error = 1;
      set_ip_config(int16(index + 1), far_of(&g[0]));
    } else if (index == KEY_DOMAIN) {
      string_copy(far_of(&tcp_domain_name[0]), far_of(&buffer[0]));
      set_str_config(API_STRCFG_DOMAIN, far_of(&tcp_domain_name[0]));
    } else if (index == KEY_COMMENT) {
      // the value word was the comment
    } else if (ascii_to_ip(far_of(&buffer[0]), far_of(&host_ip[0])) != 0) {
      error = 1;
    } else if (hosts < MAX_CONFIG_HOSTS) {
      addto_hostcache(far_of(&firstword[0]), far_of(&host_ip[0]), 0);
      hosts++;
    }
  }

  if (env_override("MYIP", tcp_ip, API_IPCFG_ADDRESS)) {
    env_override("REMIP", tcp_gateway, API_IPCFG_GATEWAY);
    env_override("NETMASK", tcp_subnet, API_IPCFG_SUBNET);
  }

  socklib_close_file(fd);
  return error;
}

int16 get_keyword_index(far_text keyword) {
  char* word = keyword.get();
  if (word == nullptr) return -1;
  for (int16 i = 0; word[i] != 0; i++)
    if (word[i] >= 'a' && word[i] <= 'z') word[i] = char(word[i] - 0x20);

  const char* entry = keyword_list;
  for (int16 index = 0; !(entry[0] == '.' && (entry[1] == ' ' || entry[1] == 0)); index++) {
    int16 n = 0;
    while (entry[n] != ' ' && entry[n] != 0) n++;
    int16 k = 0;
    while (k < n && word[k] == entry[k]) k++;
    if (k == n) return index;
    if (entry[n] == 0) break;
    entry += n + 1;
  }
  return -1;
}

static bool word_start(int16 c) { return c >= 0x21 && c <= 0x7F && c != '='; }
static bool word_byte(int16 c) { return c >= 0x21 && c < 0x7F && c != '='; }

int16 read_next_word(int16 fd, far_ptr<uint8> buf, int16 len) {
  if (len <= 0) return 0;
  uint8* b = buf.get();
  for (int16 i = 0; i < len; i++) b[i] = 0;

  int16 c;
  do {
    c = socklib_read_file(fd);
    if (c == -1) return -1;
  } while (!word_start(c));
  // A one-byte buffer keeps only its NUL; the word start is consumed.
  if (len == 1) return 0;
  b[0] = uint8(c);
  for (int16 pos = 1; pos < len - 1; pos++) {
    c = socklib_read_file(fd);
    if (c == -1 || !word_byte(c)) break;
    b[pos] = uint8(c);
  }
  return 0;
}

far_text get_env_string(far_text name) {
  const char* n = name.get();
  uint16 seg = socklib_get_env_segment();
  const char* env = static_cast<const char*>(pc_far_resolve(seg, 0));
  if (n == nullptr || env == nullptr) return far_text::null();

  // The block lies inside its segment; a scan never leaves it.
  uint32 off = 0;
  while (off < 0x10000u && env[off] != 0) {
    uint32 k = 0;
    while (n[k] != 0 && off + k < 0x10000u && env[off + k] == n[k]) k++;
    if (n[k] == 0 && off + k < 0xFFFFu && env[off + k] == '=')
      return far_text{uint16(off + k + 1), seg};
    while (off < 0x10000u && env[off] != 0) off++;
    off++;
  }
  return far_text::null();
}

int16 ascii_to_ip(far_text string, far_ptr<uint8> host_ip) {
  uint8* out = host_ip.get();
  for (int16 i = 0; i < 4; i++) out[i] = 0;
  const char* s = string.get();
  if (s == nullptr) return 1;
  int16 len = 0;
  while (s[len] != 0) {
    if (++len > 16) return 1;
  }

  uint8 value[4] = {0, 0, 0, 0};
  int16 groups = 1;  // the group being read is groups - 1
  uint8 group = 0;   // its value, modulo 256
  bool ended = false;
  for (int16 i = 0; i < len; i++) {
    if (s[i] == '.') {
      if (groups <= 4) value[groups - 1] = group;
      group = 0;
      // a dot that ends the text after four groups starts no fifth
      if (i == len - 1 && groups == 4)
        ended = true;
      else
        groups++;
    } else if (is_digit(s[i])) {
      group = uint8(group * 10 + (s[i] - '0'));
    } else {
      return 1;
    }
  }
  if (!ended && groups <= 4) value[groups - 1] = group;
  if (groups != 4) return 1;
  for (int16 i = 0; i < 4; i++) out[i] = value[i];
  return 0;
}

void ip_to_ascii(far_text string, far_ptr<uint8> ip_adr) {
  char* s = string.get();
  const uint8* ip = ip_adr.get();
  char part[6];
  s[0] = 0;
  for (int16 i = 0; i < 4; i++) {
    if (i > 0) string_cat(string, far_of("."));
    uint_to_ascii(ip[i], far_of(&part[0]));
    string_cat(string, far_of(&part[0]));
  }
}

int16 validate_ip_ascii(far_text string) {
  const char* s = string.get();
  if (s == nullptr) return 1;
  int16 dots = 0;
  int16 digits = 0;
  for (const char* p = s; *p != 0; p++) {
    if (*p == '.') {
      if (++dots > 3) return 1;
      digits = 0;
    } else if (is_digit(*p)) {
      if (++digits > 3) return 1;
    } else {
      return 1;
    }
  }
  return dots == 3 ? 0 : 1;
}

uint16 ascii_to_uint(far_text string) {
  const char* s = string.get();
  uint16 value = 0;
  if (s == nullptr) return 0;
  for (; *s != 0; s++) {
    if (!is_digit(*s)) return 0;
    value = uint16(value * 10u + uint16(*s - '0'));
  }
  return value;
}

void uint_to_ascii(uint16 number, far_text string) {
  char* s = string.get();
  for (int16 i = 4; i >= 0; i--) {
    s[i] = char('0' + number % 10);
    number = uint16(number / 10);
  }
  s[5] = 0;
  int16 zeros = 0;
  while (zeros < 4 && s[zeros] == '0') zeros++;
  for (int16 i = 0; i + zeros <= 5; i++) s[i] = s[i + zeros];
}

int16 string_copy(far_text dst, far_text src) {
  char* d = dst.get();
  const char* s = src.get();
  int16 n = 0;
  while ((d[n] = s[n]) != 0) n++;
  return n;
}

int16 string_cat(far_text dst, far_text src) {
  char* d = dst.get();
  while (*d != 0) d++;
  const char* s = src.get();
  int16 n = 0;
  while ((d[n] = s[n]) != 0) n++;
  return n;
}

far_ptr<uint8> get_my_ip(void) { return far_of(&tcp_ip[0]); }
