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

// Where the words lie, for the messages on a mistake: the line being read
// (counted by read_next_word) and the line each word of a pair began on.
static uint16 config_line;
static uint16 word_line;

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

// ---- what the reader says on the standard error -------------------------
//
// The result stays what the programs act on; these lines only say where a
// mistake is. Each begins with a line break, as the programs' messages do,
// and ends with one, so that what follows on stderr starts a line.

static char config_message[256];

static void message_start(uint16 line) {
  char number[6];
  config_message[0] = 0;
  string_cat(far_of(&config_message[0]), far_of("\r\n"));
  string_cat(far_of(&config_message[0]), far_of(&config_filename[0]));
  if (line > 0) {
    uint_to_ascii(line, far_of(&number[0]));
    string_cat(far_of(&config_message[0]), far_of(" line "));
    string_cat(far_of(&config_message[0]), far_of(&number[0]));
  }
  string_cat(far_of(&config_message[0]), far_of(": "));
}

// The longest message (both words and both hints) is under 220 bytes; a
// longer one would be cut, never written past the buffer.
static void message_add(const char* text) {
  int16 used = 0;
  while (config_message[used] != 0) used++;
  int16 k = 0;
  while (text[k] != 0 && used + k < int16(sizeof config_message) - 1) {
    config_message[used + k] = text[k];
    k++;
  }
  config_message[used + k] = 0;
}

static void message_say(void) {
  message_add("\r\n");
  int16 n = 0;
  while (config_message[n] != 0) n++;
  socklib_write_file(2, far_void::cast(far_of(&config_message[0])), uint16(n));
}

// Edits (a letter changed, added, dropped, or two neighbours swapped) that
// turn a into b, counted up to 2.
static int16 edits_apart(const char* a, const char* b) {
  enum { MAX = 16 };
  int16 la = 0, lb = 0;
  while (a[la] != 0 && la < MAX) la++;
  while (b[lb] != 0 && lb < MAX) lb++;
  int16 d[MAX + 1][MAX + 1];
  for (int16 i = 0; i <= la; i++) d[i][0] = i;
  for (int16 j = 0; j <= lb; j++) d[0][j] = j;
  for (int16 i = 1; i <= la; i++) {
    for (int16 j = 1; j <= lb; j++) {
      int16 best = int16(d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1));
      if (d[i - 1][j] + 1 < best) best = int16(d[i - 1][j] + 1);
      if (d[i][j - 1] + 1 < best) best = int16(d[i][j - 1] + 1);
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] &&
          d[i - 2][j - 2] + 1 < best)
        best = int16(d[i - 2][j - 2] + 1);
      d[i][j] = best;
    }
  }
  return d[la][lb] < 2 ? d[la][lb] : int16(2);
}

// The keyword a host name is one edit from, or null. The two-letter
// keywords are left out: too many short names are one edit from them, and
// a file without its IP line is said anyway.
static const char* keyword_resembled(const char* name) {
  static const char* const longer[] = {"SUBNET", "DNS1", "DNS2", "DNS3", "DOMAIN"};
  int16 n = 0;
  while (name[n] != 0) n++;
  if (n < 3) return nullptr;
  for (const char* k : longer)
    if (edits_apart(name, k) == 1) return k;
  return nullptr;
}

static const char* const keyword_names[6] = {"IP", "SUBNET", "GW", "DNS1", "DNS2", "DNS3"};

// An address that is not one: the value word, where it is, and what asked
// for it (a keyword, as written and as read, or a host name).
static void say_not_an_address(int16 index, uint16 key_line, uint16 value_line,
                               bool after_comment) {
  bool ended = buffer[0] == 0;
  if (ended) {
    message_start(key_line);
    message_add("the file ends where an address should follow ");
  } else {
    message_start(value_line);
    message_add("\"");
    message_add(buffer);
    message_add("\" is not an address (after ");
  }
  if (index < 0) {
    message_add("the host name ");
    message_add(firstword);
  } else {
    const char* keyword = keyword_names[index];
    int16 n = 0;
    while (keyword[n] != 0) n++;
    message_add(firstword);
    if (firstword[n] != 0) {
      message_add(", read as ");
      message_add(keyword);
      if (is_digit(firstword[n])) {
        message_add("; a blank or = goes between ");
        message_add(keyword);
        message_add(" and its address");
      }
    }
  }
  if (after_comment) message_add("; a # comment is only the one word after it");
  if (!ended) message_add(")");
  message_say();
}

int16 read_tcp_configuration(void) {
  int16 fd = socklib_open_file(far_of(&config_filename[0]), 0);
  if (fd == -1) {
    message_start(0);
    message_add("cannot be opened in the current folder");
    message_say();
    return 1;
  }

  int16 error = 0;
  int16 hosts = 0;
  bool ip_given = false;
  uint16 comment_line = 0;  // the line of a comment just read, 0 if none
  config_line = 1;
  for (;;) {
    if (read_next_word(fd, bytes_of(firstword), KEY_WORD_LEN) == -1) break;
    uint16 key_line = word_line;
    int16 index = get_keyword_index(far_of(&firstword[0]));
    read_next_word(fd, bytes_of(buffer), VALUE_WORD_LEN);
    uint16 value_line = buffer[0] != 0 ? word_line : key_line;
    bool after_comment = comment_line == key_line;
    comment_line = 0;
    if (index >= 0 && index < KEY_DOMAIN) {
      uint8* g = keyword_globals[index];
      if (index == 0) ip_given = true;
      if (ascii_to_ip(far_of(&buffer[0]), far_of(&g[0])) != 0) {
        error = 1;
        say_not_an_address(index, key_line, value_line, after_comment);
      }
      set_ip_config(int16(index + 1), far_of(&g[0]));
    } else if (index == KEY_DOMAIN) {
      string_copy(far_of(&tcp_domain_name[0]), far_of(&buffer[0]));
      set_str_config(API_STRCFG_DOMAIN, far_of(&tcp_domain_name[0]));
    } else if (index == KEY_COMMENT) {
      // the value word was the comment
      comment_line = value_line;
    } else {
      if (const char* keyword = keyword_resembled(firstword)) {
        message_start(key_line);
        message_add(firstword);
        message_add(" is taken as a host name, not as the keyword ");
        message_add(keyword);
        message_say();
      }
      if (ascii_to_ip(far_of(&buffer[0]), far_of(&host_ip[0])) != 0) {
        error = 1;
        say_not_an_address(-1, key_line, value_line, after_comment);
      } else if (hosts < MAX_CONFIG_HOSTS) {
        addto_hostcache(far_of(&firstword[0]), far_of(&host_ip[0]), 0);
        hosts++;
      }
    }
  }

  if (env_override("MYIP", tcp_ip, API_IPCFG_ADDRESS)) {
    env_override("REMIP", tcp_gateway, API_IPCFG_GATEWAY);
    env_override("NETMASK", tcp_subnet, API_IPCFG_SUBNET);
  }
  if (!ip_given && tcp_ip[0] == 0 && tcp_ip[1] == 0 && tcp_ip[2] == 0 && tcp_ip[3] == 0) {
    message_start(0);
    message_add("no IP line, so the stack keeps the address it has");
    message_say();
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
    if (c == '\n' && config_line < 0xFFFFu) config_line++;
  } while (!word_start(c));
  word_line = config_line;
  // A one-byte buffer keeps only its NUL; the word start is consumed.
  if (len == 1) return 0;
  b[0] = uint8(c);
  for (int16 pos = 1; pos < len - 1; pos++) {
    c = socklib_read_file(fd);
    if (c == '\n' && config_line < 0xFFFFu) config_line++;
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
