// The host-name cache: a ring of 20 names with their addresses, filled from
// SOCKET.CFG's host lines and from the stack's DNS answers.
#include "stackif.h"

#include <cstring>

// Adds go to the slot at index, overwriting the oldest once the ring is full; look-ups scan from
// slot 0, ignoring ASCII case, and copy address and port into the caller's record.
HOST_CACHE_STRUCT hostcache;

void init_hostcache(void) { std::memset(&hostcache, 0, sizeof(hostcache)); }

void addto_hostcache(far_text name, far_ptr<uint8> ip, uint16 netport) {
  if (hostcache.index < 0 || hostcache.index >= HOST_CACHE_SIZE) hostcache.index = 0;
  HOST_CACHE_ENTRY* e = &hostcache.entry[hostcache.index];
  tcp_api_strncpy(far_of(&e->name[0]), name, HOST_NAME_SIZE);
  const uint8* p = ip.get();
  for (int16 i = 0; i < 4; i++) e->ip[i] = p != nullptr ? p[i] : 0;
  e->netport = netport;
  // gethostbyname compares index before and after a request to see that an answer was added, so
  // each add must move it.
  hostcache.index++;
  if (hostcache.index >= HOST_CACHE_SIZE) hostcache.index = 0;
}

int16 lookup_hostcache(far_ptr<HOSTNAME_STRUCT> h) {
  HOSTNAME_STRUCT* host = h.get();
  if (host == nullptr) return 0;
  for (int16 i = 0; i < HOST_CACHE_SIZE; i++) {
    HOST_CACHE_ENTRY* e = &hostcache.entry[i];
    if (tcp_api_stricmp(far_of(&host->name[0]), far_of(&e->name[0])) == 0) {
      for (int16 j = 0; j < 4; j++) host->ip[j] = e->ip[j];
      host->netport = e->netport;
      return 1;
    }
  }
  return 0;
}

int16 tcp_api_toupper(int16 c) {
  if (c >= 0x61 && c <= 0x7A) return int16(c & ~0x20);
  return c;
}

// Returns 0 only for equal texts and gives no sort order: "abc" against "ab" yields 1, "b" against
// "a" yields -1.
int16 tcp_api_stricmp(far_text dest, far_text src) {
  const char* d = dest.get();
  const char* s = src.get();
  for (int16 i = 0;; i++) {
    if (tcp_api_toupper(byte(d[i])) != tcp_api_toupper(byte(s[i]))) return s[i] == 0 ? 1 : -1;
    if (s[i] == 0) return 0;
  }
}
