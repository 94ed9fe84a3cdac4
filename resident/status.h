// The stack's numbers: request return codes and event status values, the
// one place they are defined (resident/README.md lists them).
#pragma once

#include "api.h"

namespace resident {

// return_code values; 0 is success.
namespace rc {
constexpr int16 kOk = 0;
constexpr int16 kUnknownRequest = 1;
constexpr int16 kBadLength = 2;
constexpr int16 kBadConnection = 3;  // id out of range, not live, or not the caller's
constexpr int16 kNotRegistered = 4;
constexpr int16 kNoRoom = 5;         // table full
constexpr int16 kBadArgument = 6;
constexpr int16 kNoMemory = 7;
constexpr int16 kNotFound = 8;
constexpr int16 kReentered = 9;      // a request from inside an event
constexpr int16 kReadOnly = 10;
constexpr int16 kUnreachable = 11;
}  // namespace rc

// TCP status event values: 0 up, anything else the connection's end.
namespace tcp_status {
constexpr int16 kUp = 0;
constexpr int16 kClosed = 1;        // orderly close by the peer, all data delivered
constexpr int16 kReset = 2;
constexpr int16 kRefused = 3;
constexpr int16 kUnreachable = 4;
constexpr int16 kTimedOut = 5;
constexpr int16 kNoConnection = 6;  // every connection id of the client is in use
constexpr int16 kNoMemory = 7;
const char* name(int16 s);
}  // namespace tcp_status

// PPP event values: 0 the link is up, anything else why it went down.
// The event concerns no connection: its id is kNoConnectionId, which
// names no connection to a client that reads it as one.
namespace ppp_status {
constexpr int16 kUp = 0;
constexpr int16 kClosed = 1;            // closed here (unload)
constexpr int16 kPeerTerminated = 2;    // LCP or IPCP Terminate-Request from the peer
constexpr int16 kLostCarrier = 3;
constexpr int16 kKeepAliveFailed = 4;
constexpr int16 kNoAnswer = 5;          // LCP (or PAP) gave up after its bound
constexpr int16 kAuthRefused = 6;
constexpr int16 kNegotiationFailed = 7;
constexpr int16 kNoConnectionId = -1;
constexpr uint8 kEventGroup = 11;       // majorfunct: the one group no request uses
const char* name(int16 s);
}  // namespace ppp_status

// Ping event values (the library knows these two).
namespace ping_status {
constexpr int16 kOk = API_STATUS_OK;
constexpr int16 kNoReply = API_PING_NO_REPLY;
}  // namespace ping_status

// DNS event values.
namespace dns_status {
constexpr int16 kOk = 0;
constexpr int16 kNotFound = 1;
constexpr int16 kTimedOut = 2;
constexpr int16 kBadName = 3;
constexpr int16 kNoServer = 4;
}  // namespace dns_status

}  // namespace resident
