// The resident stack's request blocks, event records and codes.
//
// Every record here is a packed little-endian byte layout that crosses the
// line between a client and the resident stack: no padding, 16- and 32-bit
// integers in x86 order, IP addresses as 4 bytes in network order, ports as
// plain machine-order numbers (except in the UDP event), far pointers as
// 4 bytes (offset, then segment). The static_asserts pin every size and
// offset, so a layout slip is a compile error on both sides of the line.
//
// Both the library and the resident stack include this file; the stack is
// built with SOCKLIB_HOST_SIDE, so only the fixed-width names of data.h are
// used here.
#ifndef SOCKLIB_API_H
#define SOCKLIB_API_H

#include <cstddef>

#include "data.h"

// ---------------------------------------------------------------------------
// Finding the stack

// The text the stack's handler carries within its first bytes.
inline constexpr char API_SIGNATURE[] = "TCP V2.00";
// Another kind of resident program that may occupy the same vectors.
inline constexpr char API_OTHER_SIGNATURE[] = "KELVAR";
// Sixteen vectors if both ends are searched, 0x60 through 0x6F. The resident stack's default
// vector in settings.h, 0x61, lies inside this range; a stack set to a vector outside it would not
// be met by a search between these bounds.
inline constexpr int16 API_FIRST_VECTOR = 0x60;
inline constexpr int16 API_LAST_VECTOR = 0x6F;
// The signature starts at one of these many offsets from the entry point.
inline constexpr int16 API_SIGNATURE_WINDOW = 30;

// ---------------------------------------------------------------------------
// Request codes: majorfunct, then minorfunct within the group

inline constexpr uint8 API_MAJOR_CLIENT = 1;
// Minor codes start again in each group, so a minor code means nothing without its major: 0 is
// register here, open in group 6 and resolve in group 9. Dispatch has to look at both bytes.
inline constexpr uint8 API_CLIENT_REGISTER = 0;
inline constexpr uint8 API_CLIENT_DEREGISTER = 1;

// Groups 2 to 5 carry the configuration index in minorfunct.
inline constexpr uint8 API_MAJOR_SET_IP = 2;
// The direction of a configuration request sits in the major code and the item in the minor one.
// Asking for the gateway is major 3, minor 3; setting it is major 2, minor 3.
inline constexpr uint8 API_MAJOR_GET_IP = 3;
inline constexpr uint8 API_MAJOR_SET_STR = 4;
inline constexpr uint8 API_MAJOR_GET_STR = 5;

inline constexpr uint8 API_MAJOR_TCP = 6;
// These values cross the line between client and stack as plain bytes. Renumbering one takes
// effect only when both sides are rebuilt, and until then one request would be taken for another.
inline constexpr uint8 API_TCP_OPEN = 0;
inline constexpr uint8 API_TCP_LISTEN = 1;
inline constexpr uint8 API_TCP_READ = 2;
inline constexpr uint8 API_TCP_SEND = 3;
inline constexpr uint8 API_TCP_CLOSE = 4;
inline constexpr uint8 API_TCP_ABORT = 5;
inline constexpr uint8 API_TCP_STATUS = 6;

inline constexpr uint8 API_MAJOR_UDP = 7;
inline constexpr uint8 API_UDP_REGISTER = 0;
inline constexpr uint8 API_UDP_UNREGISTER = 1;
inline constexpr uint8 API_UDP_SEND = 2;

inline constexpr uint8 API_MAJOR_PING = 8;
inline constexpr uint8 API_PING_SEND = 0;
inline constexpr uint8 API_PING_ABORT = 1;

inline constexpr uint8 API_MAJOR_DNS = 9;
inline constexpr uint8 API_DNS_RESOLVE = 0;
inline constexpr uint8 API_DNS_ABORT = 1;

inline constexpr uint8 API_MAJOR_STAT = 10;
inline constexpr uint8 API_STAT_READ = 0;
inline constexpr uint8 API_STAT_ZERO = 1;
// The memory request shares its major code with the counters but has its own, larger block:
// API_LEN_MEMSTAT is 282 bytes against 156 for API_LEN_STAT. The jump from 1 to 4 is part of the
// numbering and must stay.
inline constexpr uint8 API_STAT_MEMORY = 4;

inline constexpr uint8 API_MAJOR_ARP = 12;
inline constexpr uint8 API_ARP_LOOKUP = 1;

// Configuration indexes of the IP items (groups 2 and 3).
inline constexpr uint8 API_IPCFG_ADDRESS = 1;
// The same index means different things in the two families: 2 is the subnet mask in groups 2 and
// 3, but the vector text in groups 4 and 5. The DNS servers are consecutive, so server n has index
// 3 + n.
inline constexpr uint8 API_IPCFG_SUBNET = 2;
inline constexpr uint8 API_IPCFG_GATEWAY = 3;
inline constexpr uint8 API_IPCFG_DNS1 = 4;
inline constexpr uint8 API_IPCFG_DNS2 = 5;
inline constexpr uint8 API_IPCFG_DNS3 = 6;

// Configuration indexes of the text items (groups 4 and 5).
inline constexpr uint8 API_STRCFG_VERSION = 1;
inline constexpr uint8 API_STRCFG_VECTOR = 2;
inline constexpr uint8 API_STRCFG_DRIVER = 3;
inline constexpr uint8 API_STRCFG_DRIVER_INFO = 4;
inline constexpr uint8 API_STRCFG_DOMAIN = 5;
// Any of the six bytes may be zero, so string functions could stop early on them. Copy exactly 6
// bytes out of the 48-byte field.
inline constexpr uint8 API_STRCFG_ETHERNET = 6;  // 6 raw bytes, not text

// Block lengths written into API_CTRL.length.
inline constexpr int16 API_LEN_CTRL = 8;
// Each length counts the whole block with its 8-byte header, and a static_assert below ties it to
// the struct. Here that is 8 for the header, 7 far pointers of 4 bytes and 6 integers of 2: 8 + 28
// + 12 = 48.
inline constexpr int16 API_LEN_REGISTER = 48;
inline constexpr int16 API_LEN_IP = 12;
inline constexpr int16 API_LEN_STR = 56;
inline constexpr int16 API_LEN_TCPOPEN = 62;
inline constexpr int16 API_LEN_TCPREAD = 12;
inline constexpr int16 API_LEN_TCPSEND = 14;
inline constexpr int16 API_LEN_TCPCLOSE = 12;
inline constexpr int16 API_LEN_UDPREGISTER = 12;
// 8 of header, 24 for the two port, IP and Ethernet groups, 2 for data_len and the declared 512
// data bytes make 546. The value stays the same however much data is sent.
inline constexpr int16 API_LEN_UDPSEND = 546;
inline constexpr int16 API_LEN_PING = 26;
inline constexpr int16 API_LEN_DNS = 74;
inline constexpr int16 API_LEN_STAT = 156;
inline constexpr int16 API_LEN_MEMSTAT = 282;
inline constexpr int16 API_LEN_ARP = 20;

// Limits the two sides agree on.
inline constexpr int16 API_MAX_TID = 20;          // connection ids run 0..20
// Twice the data area declared in API_UDPSEND_STRUCT. A buffer for the largest send therefore
// needs 34 + 1024 = 1058 bytes; sizeof the struct gives only 546.
inline constexpr uint16 API_UDP_MAX_DATA = 1024;  // the library sends up to this
inline constexpr int16 API_STR_SIZE = 48;         // API_STR_STRUCT.string
inline constexpr int16 API_DNS_NAME_SIZE = 64;    // API_DNS_STRUCT.name
// Shorter than the 64 bytes a request may carry, so a long name cannot come back whole in the
// event. Match an answer to its lookup by the id in API_CB_CTRL, not by comparing names.
inline constexpr int16 API_CB_DNS_NAME_SIZE = 40; // API_CB_DNS.name

// Event outcomes (API_CB_CTRL.status).
inline constexpr int16 API_STATUS_OK = 0;
// Not zero, so code that only tests status against API_STATUS_OK already treats a missing reply as
// a failure.
inline constexpr int16 API_PING_NO_REPLY = 1;

#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// Request blocks

struct API_CTRL {
  // This header is the first member of every request block, so a pointer to a block is also a
  // pointer to its API_CTRL. The major and minor codes can be read from there before the rest of
  // the layout is known.
  int16 length;
  int16 clientid;
  uint8 majorfunct;
  uint8 minorfunct;
  int16 return_code;
};

struct API_REGISTER_STRUCT {
  API_CTRL ctrl;
  // The slots are told apart by position alone. They hold segment and offset pairs, not native
  // function pointers, so host code has to resolve them through far_ptr before use. Swapping two
  // would leave the size at 48; the offset checks below are what catches it.
  far_void client_tcp_status_notify;
  far_void client_tcp_receive_notify;
  far_void client_tcp_transmit_notify;
  far_void client_ppp_notify;
  far_void client_ping_notify;
  far_void client_dns_notify;
  far_void client_udp_notify;
  int16 state;
  int16 windows_mode;
  int16 stack_ds;
  int16 stack_vector;
  // A field of its own at offset 44, apart from ctrl.clientid at offset 2. Filling one does not
  // fill the other.
  int16 client_id;
  int16 client_vm;
};

struct API_IP_STRUCT {
  API_CTRL ctrl;
  uint8 ip[4];
};

struct API_STR_STRUCT {
  API_CTRL ctrl;
  char string[API_STR_SIZE];
};

struct API_TCPOPEN_STRUCT {
  API_CTRL ctrl;
  // Connection ids start at 0, so zero is a valid id and cannot stand for "no connection". A table
  // indexed by tid needs API_MAX_TID + 1 = 21 entries.
  int16 tid;
  int16 protocol;
  uint8 host[20];
  // Machine order, unlike sin_port in a sockaddr_in. Port 80 is stored as the bytes 50 00 (hex),
  // so a port taken from a socket address needs ntohs first.
  uint16 src_port;
  uint8 src_ip[4];
  uint8 src_eth[6];
  uint16 dst_port;
  uint8 dst_ip[4];
  uint8 dst_eth[6];
  uint16 sesflags;
  uint16 init_rxbuf_size;
  uint16 max_rxbuf_size;
};

struct API_TCPREAD_STRUCT {
  API_CTRL ctrl;
  // There is no data pointer in this block. Received bytes are reached through net_ptr in an
  // API_CB_RX event.
  int16 tid;
  uint16 window_size;
};

struct API_TCPSEND_STRUCT {
  API_CTRL ctrl;
  // As with reading, the block names a length but holds no data pointer. The event side has
  // API_CB_TX for this, with net_ptr for the place and filled_len for the client's answer.
  int16 tid;
  uint16 datalen;
  uint16 flag;  // 1 asks for a push
};

struct API_TCPCLOSE_STRUCT {
  API_CTRL ctrl;
  int16 tid;
  uint16 flag;
};

struct API_PING_STRUCT {
  API_CTRL ctrl;
  // The ping's own id, which an event carries in API_CB_CTRL.id. It shares that field with
  // connection and lookup ids, so an id has to be read together with the event's majorfunct.
  int16 pid;
  uint8 ip[4];
  uint16 count;
  uint16 retries;
  uint16 len;
  uint32 roundtrip;
  uint16 ttl;
};

struct API_DNS_STRUCT {
  API_CTRL ctrl;
  int16 did;
  char name[API_DNS_NAME_SIZE];
};

struct API_UDPREGISTER_STRUCT {
  API_CTRL ctrl;
  // Both ports are in machine order here but in network order in API_CB_UDP. Port 68 is 44 00
  // (hex) in this block and 00 44 in the event, so comparing the two needs a swap.
  uint16 src_port;
  uint16 dst_port;
};

// The declared data area is 512 bytes, but the library sends up to
// API_UDP_MAX_DATA bytes contiguous after data_len in a block whose length
// still says 546; data_len is what tells the stack how much follows.
struct API_UDPSEND_STRUCT {
  // The fields up to data_len must stay in step with API_BOOTP_STRUCT, which repeats them at the
  // same offsets.
  API_CTRL ctrl;
  uint16 src_port;
  uint8 src_ip[4];
  uint8 src_eth[6];
  uint16 dst_port;
  uint8 dst_ip[4];
  uint8 dst_eth[6];
  uint16 data_len;
  uint8 data[512];
};

// The BOOTP message as it goes on the wire (300 bytes).
struct BOOTPKT {
  // The field sizes follow the BOOTP standard and add up to 300 with no padding. BOOTP sends its
  // numbers high byte first, so secs and flags do not follow the x86 order of the request blocks.
  uint8 op;  // 1 request, 2 reply
  uint8 htype;
  uint8 hlen;
  uint8 hops;
  uint32 xid;
  uint16 secs;
  uint16 flags;
  uint8 ciaddr[4];
  uint8 yiaddr[4];
  uint8 siaddr[4];
  uint8 giaddr[4];
  // hlen says how many of the 16 bytes count. An Ethernet address uses the first 6.
  uint8 chaddr[16];
  uint8 sname[64];
  uint8 file[128];
  uint8 vend[64];
};

// A UDP send request that carries a BOOTP message in place of data.
struct API_BOOTP_STRUCT {
  // The message starts at offset 34, just where data starts in API_UDPSEND_STRUCT, and its 300
  // bytes fit in the 512 declared there. The total of 334 has no API_LEN_ name; only the
  // static_assert below holds it.
  API_CTRL ctrl;
  uint16 src_port;
  uint8 src_ip[4];
  uint8 src_eth[6];
  uint16 dst_port;
  uint8 dst_ip[4];
  uint8 dst_eth[6];
  uint16 data_len;
  BOOTPKT bp;
};

struct API_STAT_STRUCT {
  API_CTRL ctrl;
  // 37 values of 4 bytes after the header: 8 + 148 = 156. They are unsigned, so for a running
  // counter the later reading minus the earlier one is still right after a single wrap past
  // 4294967295.
  uint32 arp_co_req_recv;
  uint32 arp_co_rep_recv;
  uint32 arp_co_req_sent;
  uint32 arp_co_rep_sent;
  uint32 tcp_curr_estab;
  uint32 tcp_attempts_fails;
  uint32 tcp_estab_resets;
  uint32 tcp_in_segs;
  uint32 tcp_out_segs;
  uint32 tcp_retrans_segs;
  uint32 udp_in_datagrams;
  uint32 udp_out_datagrams;
  uint32 udp_in_errors;
  uint32 udp_no_ports;
  uint32 ip_in_receives;
  uint32 ip_in_delivers;
  uint32 ip_in_hdr_errors;
  uint32 ip_in_adr_errors;
  uint32 ip_in_unknown_protos;
  uint32 ip_in_discards;
  uint32 ip_out_requests;
  uint32 ip_out_discards;
  uint32 ip_out_no_route;
  uint32 ip_reasm_oks;
  uint32 icmp_in_segs;
  uint32 icmp_ping_req;
  uint32 icmp_ping_reply;
  uint32 net_rx_frames;
  uint32 net_rx_alignment;
  uint32 net_rx_crc;
  uint32 net_rx_runt;
  uint32 net_rx_no_buffers;
  uint32 net_tx_frames;
  uint32 net_tx_collisions;
  uint32 net_tx_timeouts;
  uint32 bootp_requests;
  uint32 bootp_replies;
};

struct API_MEMSTAT_STRUCT {
  API_CTRL ctrl;
  far_void base;
  far_void end;
  int16 ds;
  int16 blocksize;
  int16 allocfails;
  int16 badfreeptr;
  // bat has 256 entries, so an index into it is valid from 0 to 255, though this field's type can
  // hold more.
  int16 maxbatindex;
  uint8 bat[256];
};

struct API_ARP_STRUCT {
  API_CTRL ctrl;
  int16 send_arp_request;
  uint8 target_ip[4];
  uint8 target_eth[6];
};

// ---------------------------------------------------------------------------
// Event records (stack to client, through the registered entry points)

struct API_CB_CTRL {
  // Also 8 bytes, but not interchangeable with API_CTRL. Here majorfunct is 16 bits wide at offset
  // 2, where a request has clientid; reading an event through the request header would give wrong
  // codes.
  int16 length;
  int16 majorfunct;
  int16 status;  // 0 success, anything else failure or end
  int16 id;      // tid, ping id or lookup id
};

struct API_CB_RX {
  API_CB_CTRL ctrl;
  // The record travels both ways: the client reads the lengths and the pointer, then leaves its
  // answer in the last two fields. net_ptr.get() yields nullptr for 0:0, so test it before
  // reading.
  uint16 urgent_len;
  uint16 net_len;
  far_ptr<uint8> net_ptr;
  uint16 consumed_len;  // written by the client
  uint16 window_size;   // written by the client
};

struct API_CB_TX {
  API_CB_CTRL ctrl;
  // net_len comes first here, at offset 8, while API_CB_RX has urgent_len there and net_len at 10.
  // The two records cannot share code that reads by offset.
  uint16 net_len;
  far_ptr<uint8> net_ptr;
  uint16 filled_len;   // written by the client
  uint16 urgent_flag;  // written by the client
};

struct API_CB_PING {
  API_CB_CTRL ctrl;
  uint8 ip[4];
  // The event gives two moments instead of a difference; the elapsed ticks are end_tick minus
  // start_tick.
  int32 start_tick;
  int32 end_tick;
  uint16 ttl;
  uint16 count;
};

struct API_CB_DNS {
  API_CB_CTRL ctrl;
  uint8 name[API_CB_DNS_NAME_SIZE];
  int16 count;  // addresses found, 0..4
  // Only the first count addresses mean anything. Packing puts the four side by side, so address n
  // (from 1) lies at offset 50 + 4 * (n - 1); the third is at 58.
  uint8 ip1[4];
  uint8 ip2[4];
  uint8 ip3[4];
  uint8 ip4[4];
};

// Unlike the request blocks, both ports here are in network byte order.
struct API_CB_UDP {
  API_CB_CTRL ctrl;
  // Needs ntohs before use: port 53 read directly on x86 gives 0x3500, which is 13568.
  uint16 src_port;
  uint8 src_ip[4];
  uint8 src_eth[6];
  uint16 dst_port;
  uint8 dst_ip[4];
  uint8 dst_eth[6];
  // Machine order again; the network-order exception covers the ports alone. The data is not in
  // the record but behind data_ptr, so the record stays 38 bytes for any datagram.
  uint16 data_len;
  far_ptr<uint8> data_ptr;
};

#pragma pack(pop)

// ---------------------------------------------------------------------------
// The layouts, pinned

#define SOCKLIB_API_AT(rec, field, off) \
  static_assert(offsetof(rec, field) == (off), #rec "." #field " at " #off)

// The size checks catch a field that grew or went missing, the offset checks a swap of equal-sized
// fields that leaves the size alone. A failure names the place, as in "API_CTRL.length at 0".
static_assert(sizeof(API_CTRL) == API_LEN_CTRL);
SOCKLIB_API_AT(API_CTRL, length, 0);
SOCKLIB_API_AT(API_CTRL, clientid, 2);
SOCKLIB_API_AT(API_CTRL, majorfunct, 4);
SOCKLIB_API_AT(API_CTRL, minorfunct, 5);
SOCKLIB_API_AT(API_CTRL, return_code, 6);

static_assert(sizeof(API_REGISTER_STRUCT) == API_LEN_REGISTER);
SOCKLIB_API_AT(API_REGISTER_STRUCT, ctrl, 0);
SOCKLIB_API_AT(API_REGISTER_STRUCT, client_tcp_status_notify, 8);
SOCKLIB_API_AT(API_REGISTER_STRUCT, client_tcp_receive_notify, 12);
SOCKLIB_API_AT(API_REGISTER_STRUCT, client_tcp_transmit_notify, 16);
SOCKLIB_API_AT(API_REGISTER_STRUCT, client_ppp_notify, 20);
SOCKLIB_API_AT(API_REGISTER_STRUCT, client_ping_notify, 24);
SOCKLIB_API_AT(API_REGISTER_STRUCT, client_dns_notify, 28);
SOCKLIB_API_AT(API_REGISTER_STRUCT, client_udp_notify, 32);
SOCKLIB_API_AT(API_REGISTER_STRUCT, state, 36);
SOCKLIB_API_AT(API_REGISTER_STRUCT, windows_mode, 38);
SOCKLIB_API_AT(API_REGISTER_STRUCT, stack_ds, 40);
SOCKLIB_API_AT(API_REGISTER_STRUCT, stack_vector, 42);
SOCKLIB_API_AT(API_REGISTER_STRUCT, client_id, 44);
SOCKLIB_API_AT(API_REGISTER_STRUCT, client_vm, 46);

static_assert(sizeof(API_IP_STRUCT) == API_LEN_IP);
SOCKLIB_API_AT(API_IP_STRUCT, ip, 8);

static_assert(sizeof(API_STR_STRUCT) == API_LEN_STR);
SOCKLIB_API_AT(API_STR_STRUCT, string, 8);

static_assert(sizeof(API_TCPOPEN_STRUCT) == API_LEN_TCPOPEN);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, ctrl, 0);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, tid, 8);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, protocol, 10);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, host, 12);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, src_port, 32);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, src_ip, 34);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, src_eth, 38);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, dst_port, 44);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, dst_ip, 46);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, dst_eth, 50);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, sesflags, 56);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, init_rxbuf_size, 58);
SOCKLIB_API_AT(API_TCPOPEN_STRUCT, max_rxbuf_size, 60);

// Read, close, IP and UDP register blocks are all 12 bytes long, so the length cannot tell them
// apart; only the major and minor codes can.
static_assert(sizeof(API_TCPREAD_STRUCT) == API_LEN_TCPREAD);
SOCKLIB_API_AT(API_TCPREAD_STRUCT, tid, 8);
SOCKLIB_API_AT(API_TCPREAD_STRUCT, window_size, 10);

static_assert(sizeof(API_TCPSEND_STRUCT) == API_LEN_TCPSEND);
SOCKLIB_API_AT(API_TCPSEND_STRUCT, tid, 8);
SOCKLIB_API_AT(API_TCPSEND_STRUCT, datalen, 10);
SOCKLIB_API_AT(API_TCPSEND_STRUCT, flag, 12);

static_assert(sizeof(API_TCPCLOSE_STRUCT) == API_LEN_TCPCLOSE);
SOCKLIB_API_AT(API_TCPCLOSE_STRUCT, tid, 8);
SOCKLIB_API_AT(API_TCPCLOSE_STRUCT, flag, 10);

static_assert(sizeof(API_PING_STRUCT) == API_LEN_PING);
SOCKLIB_API_AT(API_PING_STRUCT, pid, 8);
SOCKLIB_API_AT(API_PING_STRUCT, ip, 10);
SOCKLIB_API_AT(API_PING_STRUCT, count, 14);
SOCKLIB_API_AT(API_PING_STRUCT, retries, 16);
SOCKLIB_API_AT(API_PING_STRUCT, len, 18);
SOCKLIB_API_AT(API_PING_STRUCT, roundtrip, 20);
SOCKLIB_API_AT(API_PING_STRUCT, ttl, 24);

static_assert(sizeof(API_DNS_STRUCT) == API_LEN_DNS);
SOCKLIB_API_AT(API_DNS_STRUCT, did, 8);
SOCKLIB_API_AT(API_DNS_STRUCT, name, 10);

static_assert(sizeof(API_UDPREGISTER_STRUCT) == API_LEN_UDPREGISTER);
SOCKLIB_API_AT(API_UDPREGISTER_STRUCT, src_port, 8);
SOCKLIB_API_AT(API_UDPREGISTER_STRUCT, dst_port, 10);

static_assert(sizeof(API_UDPSEND_STRUCT) == API_LEN_UDPSEND);
SOCKLIB_API_AT(API_UDPSEND_STRUCT, ctrl, 0);
SOCKLIB_API_AT(API_UDPSEND_STRUCT, src_port, 8);
SOCKLIB_API_AT(API_UDPSEND_STRUCT, src_ip, 10);
SOCKLIB_API_AT(API_UDPSEND_STRUCT, src_eth, 14);
SOCKLIB_API_AT(API_UDPSEND_STRUCT, dst_port, 20);
SOCKLIB_API_AT(API_UDPSEND_STRUCT, dst_ip, 22);
SOCKLIB_API_AT(API_UDPSEND_STRUCT, dst_eth, 26);
SOCKLIB_API_AT(API_UDPSEND_STRUCT, data_len, 32);
SOCKLIB_API_AT(API_UDPSEND_STRUCT, data, 34);

static_assert(sizeof(BOOTPKT) == 300);
SOCKLIB_API_AT(BOOTPKT, op, 0);
SOCKLIB_API_AT(BOOTPKT, htype, 1);
SOCKLIB_API_AT(BOOTPKT, hlen, 2);
SOCKLIB_API_AT(BOOTPKT, hops, 3);
SOCKLIB_API_AT(BOOTPKT, xid, 4);
SOCKLIB_API_AT(BOOTPKT, secs, 8);
SOCKLIB_API_AT(BOOTPKT, flags, 10);
SOCKLIB_API_AT(BOOTPKT, ciaddr, 12);
SOCKLIB_API_AT(BOOTPKT, yiaddr, 16);
SOCKLIB_API_AT(BOOTPKT, siaddr, 20);
SOCKLIB_API_AT(BOOTPKT, giaddr, 24);
SOCKLIB_API_AT(BOOTPKT, chaddr, 28);
SOCKLIB_API_AT(BOOTPKT, sname, 44);
SOCKLIB_API_AT(BOOTPKT, file, 108);
SOCKLIB_API_AT(BOOTPKT, vend, 236);

// The BOOTP block is a UDP send block with the message as its data.
static_assert(sizeof(API_BOOTP_STRUCT) == 334);
// These offsets repeat those of API_UDPSEND_STRUCT from src_port to data_len. Move a field in one
// struct and the other has to follow.
SOCKLIB_API_AT(API_BOOTP_STRUCT, src_port, 8);
SOCKLIB_API_AT(API_BOOTP_STRUCT, src_ip, 10);
SOCKLIB_API_AT(API_BOOTP_STRUCT, src_eth, 14);
SOCKLIB_API_AT(API_BOOTP_STRUCT, dst_port, 20);
SOCKLIB_API_AT(API_BOOTP_STRUCT, dst_ip, 22);
SOCKLIB_API_AT(API_BOOTP_STRUCT, dst_eth, 26);
SOCKLIB_API_AT(API_BOOTP_STRUCT, data_len, 32);
SOCKLIB_API_AT(API_BOOTP_STRUCT, bp, 34);

static_assert(sizeof(API_STAT_STRUCT) == API_LEN_STAT);
SOCKLIB_API_AT(API_STAT_STRUCT, arp_co_req_recv, 8);
SOCKLIB_API_AT(API_STAT_STRUCT, arp_co_rep_recv, 12);
SOCKLIB_API_AT(API_STAT_STRUCT, arp_co_req_sent, 16);
SOCKLIB_API_AT(API_STAT_STRUCT, arp_co_rep_sent, 20);
SOCKLIB_API_AT(API_STAT_STRUCT, tcp_curr_estab, 24);
SOCKLIB_API_AT(API_STAT_STRUCT, tcp_attempts_fails, 28);
SOCKLIB_API_AT(API_STAT_STRUCT, tcp_estab_resets, 32);
SOCKLIB_API_AT(API_STAT_STRUCT, tcp_in_segs, 36);
SOCKLIB_API_AT(API_STAT_STRUCT, tcp_out_segs, 40);
SOCKLIB_API_AT(API_STAT_STRUCT, tcp_retrans_segs, 44);
SOCKLIB_API_AT(API_STAT_STRUCT, udp_in_datagrams, 48);
SOCKLIB_API_AT(API_STAT_STRUCT, udp_out_datagrams, 52);
SOCKLIB_API_AT(API_STAT_STRUCT, udp_in_errors, 56);
SOCKLIB_API_AT(API_STAT_STRUCT, udp_no_ports, 60);
SOCKLIB_API_AT(API_STAT_STRUCT, ip_in_receives, 64);
SOCKLIB_API_AT(API_STAT_STRUCT, ip_in_delivers, 68);
SOCKLIB_API_AT(API_STAT_STRUCT, ip_in_hdr_errors, 72);
SOCKLIB_API_AT(API_STAT_STRUCT, ip_in_adr_errors, 76);
SOCKLIB_API_AT(API_STAT_STRUCT, ip_in_unknown_protos, 80);
SOCKLIB_API_AT(API_STAT_STRUCT, ip_in_discards, 84);
SOCKLIB_API_AT(API_STAT_STRUCT, ip_out_requests, 88);
SOCKLIB_API_AT(API_STAT_STRUCT, ip_out_discards, 92);
SOCKLIB_API_AT(API_STAT_STRUCT, ip_out_no_route, 96);
SOCKLIB_API_AT(API_STAT_STRUCT, ip_reasm_oks, 100);
SOCKLIB_API_AT(API_STAT_STRUCT, icmp_in_segs, 104);
SOCKLIB_API_AT(API_STAT_STRUCT, icmp_ping_req, 108);
SOCKLIB_API_AT(API_STAT_STRUCT, icmp_ping_reply, 112);
SOCKLIB_API_AT(API_STAT_STRUCT, net_rx_frames, 116);
SOCKLIB_API_AT(API_STAT_STRUCT, net_rx_alignment, 120);
SOCKLIB_API_AT(API_STAT_STRUCT, net_rx_crc, 124);
SOCKLIB_API_AT(API_STAT_STRUCT, net_rx_runt, 128);
SOCKLIB_API_AT(API_STAT_STRUCT, net_rx_no_buffers, 132);
SOCKLIB_API_AT(API_STAT_STRUCT, net_tx_frames, 136);
SOCKLIB_API_AT(API_STAT_STRUCT, net_tx_collisions, 140);
SOCKLIB_API_AT(API_STAT_STRUCT, net_tx_timeouts, 144);
SOCKLIB_API_AT(API_STAT_STRUCT, bootp_requests, 148);
SOCKLIB_API_AT(API_STAT_STRUCT, bootp_replies, 152);

static_assert(sizeof(API_MEMSTAT_STRUCT) == API_LEN_MEMSTAT);
SOCKLIB_API_AT(API_MEMSTAT_STRUCT, base, 8);
SOCKLIB_API_AT(API_MEMSTAT_STRUCT, end, 12);
SOCKLIB_API_AT(API_MEMSTAT_STRUCT, ds, 16);
SOCKLIB_API_AT(API_MEMSTAT_STRUCT, blocksize, 18);
SOCKLIB_API_AT(API_MEMSTAT_STRUCT, allocfails, 20);
SOCKLIB_API_AT(API_MEMSTAT_STRUCT, badfreeptr, 22);
SOCKLIB_API_AT(API_MEMSTAT_STRUCT, maxbatindex, 24);
SOCKLIB_API_AT(API_MEMSTAT_STRUCT, bat, 26);

static_assert(sizeof(API_ARP_STRUCT) == API_LEN_ARP);
SOCKLIB_API_AT(API_ARP_STRUCT, send_arp_request, 8);
SOCKLIB_API_AT(API_ARP_STRUCT, target_ip, 10);
SOCKLIB_API_AT(API_ARP_STRUCT, target_eth, 14);

static_assert(sizeof(API_CB_CTRL) == 8);
SOCKLIB_API_AT(API_CB_CTRL, length, 0);
SOCKLIB_API_AT(API_CB_CTRL, majorfunct, 2);
SOCKLIB_API_AT(API_CB_CTRL, status, 4);
SOCKLIB_API_AT(API_CB_CTRL, id, 6);

static_assert(sizeof(API_CB_RX) == 20);
SOCKLIB_API_AT(API_CB_RX, urgent_len, 8);
SOCKLIB_API_AT(API_CB_RX, net_len, 10);
SOCKLIB_API_AT(API_CB_RX, net_ptr, 12);
SOCKLIB_API_AT(API_CB_RX, consumed_len, 16);
SOCKLIB_API_AT(API_CB_RX, window_size, 18);

static_assert(sizeof(API_CB_TX) == 18);
SOCKLIB_API_AT(API_CB_TX, net_len, 8);
SOCKLIB_API_AT(API_CB_TX, net_ptr, 10);
SOCKLIB_API_AT(API_CB_TX, filled_len, 14);
SOCKLIB_API_AT(API_CB_TX, urgent_flag, 16);

static_assert(sizeof(API_CB_PING) == 24);
SOCKLIB_API_AT(API_CB_PING, ip, 8);
SOCKLIB_API_AT(API_CB_PING, start_tick, 12);
SOCKLIB_API_AT(API_CB_PING, end_tick, 16);
SOCKLIB_API_AT(API_CB_PING, ttl, 20);
SOCKLIB_API_AT(API_CB_PING, count, 22);

// 8 of header, 40 of name, 2 of count and four 4-byte addresses: 66. Changing API_CB_DNS_NAME_SIZE
// moves every field after the name and fails here first.
static_assert(sizeof(API_CB_DNS) == 66);
SOCKLIB_API_AT(API_CB_DNS, name, 8);
SOCKLIB_API_AT(API_CB_DNS, count, 48);
SOCKLIB_API_AT(API_CB_DNS, ip1, 50);
SOCKLIB_API_AT(API_CB_DNS, ip2, 54);
SOCKLIB_API_AT(API_CB_DNS, ip3, 58);
SOCKLIB_API_AT(API_CB_DNS, ip4, 62);

static_assert(sizeof(API_CB_UDP) == 38);
SOCKLIB_API_AT(API_CB_UDP, src_port, 8);
SOCKLIB_API_AT(API_CB_UDP, src_ip, 10);
SOCKLIB_API_AT(API_CB_UDP, src_eth, 14);
SOCKLIB_API_AT(API_CB_UDP, dst_port, 20);
SOCKLIB_API_AT(API_CB_UDP, dst_ip, 22);
SOCKLIB_API_AT(API_CB_UDP, dst_eth, 26);
SOCKLIB_API_AT(API_CB_UDP, data_len, 32);
SOCKLIB_API_AT(API_CB_UDP, data_ptr, 34);

#undef SOCKLIB_API_AT

#endif
