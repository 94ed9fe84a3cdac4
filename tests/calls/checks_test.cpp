// Every check of the connection and transfer calls, in the order the calls
// make them: each row builds a socket in some state and makes one call that
// must fail with the given code.
#include <functional>

#include "calls.h"

namespace calls {
namespace {

// One row of the table. The call gets the fixture, sets up whatever sockets it needs and hands
// back the result of the call that fails; the test then wants -1 and this error in
// global_socket_error. Steps that must succeed on the way, and fields the failure leaves behind,
// are checked inside the lambda.
struct CheckCase {
  const char* name;
  std::function<int16(Calls&)> call;
  int16 error;
};

// Shared by the rows as source and target. It has to cover the longest length a row passes, 1500
// in send_more_than_room_non_blocking.
char buf[2048];

// Where a row has two things wrong at once, its code shows which check comes first: socket(1, 3,
// 0) has a bad family and a bad type and must give EAFNOSUPPORT. Such rows fail when checks are
// reordered, even if the single-fault rows still pass.
const CheckCase kChecks[] = {
    // socket: not open, then family, then type; no free record
    {"socket_library_closed", [](Calls&) { close_sock_lib(); return socket(2, 1, 0); }, ENOTOPEN},
    {"socket_family_before_type", [](Calls&) { return socket(1, 3, 0); }, EAFNOSUPPORT},
    {"socket_type", [](Calls&) { return socket(2, 3, 0); }, ESOCKTNOSUPPORT},
    {"socket_none_free",
     [](Calls&) {
       // Needs an empty table at the start: handles must come out as 0 to 11, lowest first. The
       // thirteenth socket then finds no record, and since it is a stream after twelve datagram
       // sockets, this also shows that both types draw on one table.
       for (int i = 0; i < 12; i++) EXPECT_EQ(socket(2, 2, 0), i);
       return socket(2, 1, 0);
     },
     ENOBUFS},
    // the handle first, for every call
    {"bind_handle_negative", [](Calls&) { return bind(-1, nullptr, 0); }, ENOTSOCK},
    {"listen_handle_13", [](Calls&) { return listen(13, 1); }, ENOTSOCK},
    {"accept_handle_12", [](Calls&) { return accept(12, nullptr, nullptr); }, ENOSOCKREC},
    {"connect_library_closed",
     [](Calls&) {
       // The null address and zero length would be wrong as well, so ENOTOPEN shows that the open
       // check runs before the arguments are looked at.
       close_sock_lib();
       return connect(0, nullptr, 0);
     },
     ENOTOPEN},
    {"closesocket_handle_negative", [](Calls&) { return closesocket(-1); }, ENOTSOCK},
    {"recv_handle_13", [](Calls&) { return recv(13, buf, 1, 0); }, ENOTSOCK},
    {"sendto_handle_12", [](Calls&) { return sendto(12, buf, 1, 0, nullptr, 0); }, ENOSOCKREC},
    // bind
    {"bind_twice",
     [](Calls& t) {
       // The second bind names port 8, not 7, so a port in use cannot be the reason for the
       // failure; being bound already is.
       SOCKET s = t.bound(SOCK_STREAM, 7);
       sockaddr_in in = inet(0, 0, 0, 0, 8);
       return bind(s, sa(in), 16);
     },
     EINVAL},
    {"bind_short_before_family",
     [](Calls&) {
       // Both the length, 15 instead of 16, and the family, 1, are wrong. EFAULT shows that the
       // length is checked first.
       sockaddr_in in = inet(0, 0, 0, 0, 7, 1);
       return bind(socket(2, 1, 0), sa(in), 15);
     },
     EFAULT},
    {"bind_null_address", [](Calls&) { return bind(socket(2, 1, 0), nullptr, 16); }, EFAULT},
    {"bind_family",
     [](Calls&) {
       sockaddr_in in = inet(0, 0, 0, 0, 7, 1);
       return bind(socket(2, 1, 0), sa(in), 16);
     },
     EAFNOSUPPORT},
    {"bind_port_in_use",
     [](Calls& t) {
       // The holder of port 7 is a stream socket too. The type matters, because a datagram socket
       // may take the same port, as the last test here shows.
       t.bound(SOCK_STREAM, 7);
       sockaddr_in in = inet(0, 0, 0, 0, 7);
       return bind(socket(2, 1, 0), sa(in), 16);
     },
     EADDRINUSE},
    {"bind_free_record_after_setting_it",
     [](Calls& t) {
       // Handle 5 never came from socket(), so its record is free. The call still writes the bind
       // flag and port 9 before it rejects the type, and the row pins that order: the call fails
       // but the fields stay set.
       sockaddr_in in = inet(0, 0, 0, 0, 9);
       int16 rc = bind(5, sa(in), 16);
       EXPECT_EQ(t.rec(5)->bind, 1);
       EXPECT_EQ(t.rec(5)->sock_port, 9);
       return rc;
     },
     ESOCKTNOSUPPORT},
    // listen: connected, then bound, then family, then type
    {"listen_connected", [](Calls& t) { return listen(t.connected(), 1); }, EISCONN},
    {"listen_unbound", [](Calls&) { return listen(socket(2, 1, 0), 1); }, EINVAL},
    {"listen_family",
     [](Calls& t) {
       // The family is changed in the record only after the bind, since bind rejects family 1
       // itself and the socket would never reach listen.
       SOCKET s = t.bound(SOCK_STREAM, 7);
       t.rec(s)->sock_family = 1;
       return listen(s, 1);
     },
     EAFNOSUPPORT},
    {"listen_datagram", [](Calls& t) { return listen(t.bound(SOCK_DGRAM, 7), 1); }, EOPNOTSUPP},
    // accept
    {"accept_connected", [](Calls& t) { return accept(t.connected(), nullptr, nullptr); }, EISCONN},
    {"accept_not_listening",
     [](Calls& t) { return accept(t.bound(SOCK_STREAM, 7), nullptr, nullptr); },
     EINVAL},
    {"accept_short_length",
     [](Calls& t) {
       // The listen has to succeed first; without it accept would stop at EINVAL, as in
       // accept_not_listening, and never look at the length.
       SOCKET s = t.bound(SOCK_STREAM, 7);
       EXPECT_EQ(listen(s, 1), 0);
       int16 len = 15;
       sockaddr_in in{};
       return accept(s, sa(in), &len);
     },
     EFAULT},
    {"accept_not_stream",
     [](Calls& t) {
       // The type is changed after listen, because listen refuses a socket that is not a stream
       // and accept would then see one that is not listening.
       SOCKET s = t.bound(SOCK_STREAM, 7);
       EXPECT_EQ(listen(s, 1), 0);
       t.rec(s)->sock_type = 3;
       return accept(s, nullptr, nullptr);
     },
     EOPNOTSUPP},
    {"accept_nothing_pending_non_blocking",
     [](Calls& t) {
       SOCKET s = t.bound(SOCK_STREAM, 7);
       EXPECT_EQ(listen(s, 1), 0);
       // New sockets block, so without this line accept would wait for a connection instead of
       // returning EWOULDBLOCK.
       t.rec(s)->block = 0;
       return accept(s, nullptr, nullptr);
     },
     EWOULDBLOCK},
    // connect
    {"connect_twice",
     [](Calls& t) {
       // The target address is well formed, which leaves the existing connection as the only cause
       // of the failure.
       sockaddr_in to = inet(10, 0, 2, 2, 80);
       return connect(t.connected(), sa(to), 16);
     },
     EISCONN},
    {"connect_short_before_family",
     [](Calls&) {
       sockaddr_in to = inet(0, 0, 0, 0, 80, 1);
       return connect(socket(2, 1, 0), sa(to), 15);
     },
     EFAULT},
    {"connect_null_address", [](Calls&) { return connect(socket(2, 1, 0), nullptr, 16); }, EFAULT},
    {"connect_family_before_address",
     [](Calls&) {
       // The family is 1 and the address is all zero. EAFNOSUPPORT comes out, so connect checks
       // the family before the address; sendto does it the other way round.
       sockaddr_in to = inet(0, 0, 0, 0, 80, 1);
       return connect(socket(2, 1, 0), sa(to), 16);
     },
     EAFNOSUPPORT},
    {"connect_no_address",
     [](Calls&) {
       // Here the family is right and the port is given, so the zero address alone leads to
       // EDESTADDRREQ.
       sockaddr_in to = inet(0, 0, 0, 0, 80);
       return connect(socket(2, 1, 0), sa(to), 16);
     },
     EDESTADDRREQ},
    {"connect_refused",
     [](Calls& t) {
       // The outcome must be in place before connect makes its open request. Outcome 0 goes with a
       // successful connect in requests_test.cpp; this one ends in ETIMEDOUT.
       t.open_outcome(3);
       sockaddr_in to = inet(10, 0, 2, 2, 80);
       return connect(socket(2, 1, 0), sa(to), 16);
     },
     ETIMEDOUT},
    {"connect_datagram_unbound",
     [](Calls&) {
       // A stream socket may connect without a bind, but a datagram socket must be bound first.
       sockaddr_in to = inet(10, 0, 2, 2, 53);
       return connect(socket(2, 2, 0), sa(to), 16);
     },
     EINVAL},
    {"connect_datagram_no_hardware_address",
     [](Calls& t) {
       // Nothing answers the hardware address lookup for this host, so connect gives up with
       // ETIMEDOUT after its tries, which requests_test.cpp counts as ten.
       sockaddr_in to = inet(10, 0, 2, 9, 53);
       return connect(t.bound(SOCK_DGRAM, 1024), sa(to), 16);
     },
     ETIMEDOUT},
    {"connect_free_record_keeps_the_peer",
     [](Calls& t) {
       // Handle 4 is a free record. As with bind on a free record, the peer's port and address are
       // stored before the type is refused, so they can still be read after the failure.
       sockaddr_in to = inet(10, 0, 2, 9, 53);
       int16 rc = connect(4, sa(to), 16);
       EXPECT_EQ(t.rec(4)->peer_port, 53);
       EXPECT_EQ(t.rec(4)->peer_ip[3], 9);
       return rc;
     },
     EOPNOTSUPP},
    // recv
    {"recv_unbound", [](Calls&) { return recv(socket(2, 1, 0), buf, 10, 0); }, EINVAL},
    {"recv_not_connected", [](Calls& t) { return recv(t.bound(SOCK_STREAM, 7), buf, 10, 0); }, ENOTCONN},
    {"recv_datagram_not_connected",
     [](Calls& t) { return recv(t.bound(SOCK_DGRAM, 7), buf, 10, 0); },
     ENOTCONN},
    {"recv_negative_length", [](Calls& t) { return recv(t.connected(), buf, -1, 0); }, EINVAL},
    {"recv_nothing_non_blocking",
     [](Calls& t) {
       SOCKET s = t.connected();
       t.rec(s)->block = 0;
       return recv(s, buf, 10, 0);
     },
     EWOULDBLOCK},
    {"recv_ended_and_empty",
     [](Calls& t) {
       SOCKET s = t.connected();
       // The status goes to the connection id held in the record. No data was delivered, so recv
       // has no bytes to return and reports the end of the connection.
       t.status(int16(t.rec(s)->tcp_tid), 1);
       return recv(s, buf, 10, 0);
     },
     ECONNRESET},
    {"recv_datagram_oob", [](Calls& t) { return recv(t.udp_connected(1024, 53), buf, 10, MSG_OOB); }, EOPNOTSUPP},
    {"recv_datagram_oob_before_negative_length",
     [](Calls& t) { return recv(t.udp_connected(1024, 53), buf, -1, MSG_OOB); },
     EOPNOTSUPP},
    {"recv_datagram_negative_length", [](Calls& t) { return recv(t.udp_connected(1024, 53), buf, -1, 0); }, EINVAL},
    {"recv_datagram_nothing_non_blocking",
     [](Calls& t) {
       SOCKET s = t.udp_connected(1024, 53);
       t.rec(s)->block = 0;
       return recv(s, buf, 10, 0);
     },
     EWOULDBLOCK},
    {"recv_other_type",
     [](Calls& t) {
       // A connected stream is given type 3 afterwards, so the bound and connected checks pass and
       // the choice by type is what fails.
       SOCKET s = t.connected();
       t.rec(s)->sock_type = 3;
       return recv(s, buf, 10, 0);
     },
     EOPNOTSUPP},
    // recvfrom: bound, then the length, then per type
    {"recvfrom_unbound",
     [](Calls&) {
       // The length is a valid 16, which leaves the missing bind as the cause.
       int16 len = 16;
       return recvfrom(socket(2, 2, 0), buf, 10, 0, nullptr, &len);
     },
     EINVAL},
    {"recvfrom_no_length", [](Calls& t) { return recvfrom(t.bound(SOCK_DGRAM, 7), buf, 10, 0, nullptr, nullptr); }, EFAULT},
    {"recvfrom_short_length",
     [](Calls& t) {
       int16 len = 15;
       sockaddr_in in{};
       return recvfrom(t.bound(SOCK_DGRAM, 7), buf, 10, 0, sa(in), &len);
     },
     EFAULT},
    {"recvfrom_stream_not_connected",
     [](Calls& t) {
       // The length and address pass their checks, so the failure comes from the stream part of
       // recvfrom, which needs a connection where a datagram socket needs only a bind.
       int16 len = 16;
       sockaddr_in in{};
       return recvfrom(t.bound(SOCK_STREAM, 7), buf, 10, 0, sa(in), &len);
     },
     ENOTCONN},
    {"recvfrom_datagram_oob",
     [](Calls& t) {
       int16 len = 16;
       sockaddr_in in{};
       return recvfrom(t.bound(SOCK_DGRAM, 7), buf, 10, MSG_OOB, sa(in), &len);
     },
     EOPNOTSUPP},
    {"recvfrom_nothing_non_blocking",
     [](Calls& t) {
       // Blocking is switched off so that the empty queue gives an error at once rather than a
       // wait.
       SOCKET s = t.bound(SOCK_DGRAM, 7);
       t.rec(s)->block = 0;
       int16 len = 16;
       sockaddr_in in{};
       return recvfrom(s, buf, 10, 0, sa(in), &len);
     },
     EWOULDBLOCK},
    {"recvfrom_negative_length",
     [](Calls& t) {
       int16 len = 16;
       sockaddr_in in{};
       return recvfrom(t.bound(SOCK_DGRAM, 7), buf, -5, 0, sa(in), &len);
     },
     EINVAL},
    // send
    {"send_unbound", [](Calls&) { return send(socket(2, 1, 0), buf, 10, 0); }, EINVAL},
    {"send_not_connected", [](Calls& t) { return send(t.bound(SOCK_DGRAM, 7), buf, 10, 0); }, ENOTCONN},
    {"send_negative_length", [](Calls& t) { return send(t.connected(), buf, -1, 0); }, EINVAL},
    {"send_more_than_room_non_blocking",
     [](Calls& t) {
       // The 1500 bytes do not fit. A non-blocking send must not queue the part that would fit, so
       // tx_count has to stay 0 after the failure.
       SOCKET s = t.connected();
       t.rec(s)->block = 0;
       int16 rc = send(s, buf, 1500, 0);
       EXPECT_EQ(t.rec(s)->tx_count, 0) << "all or nothing";
       return rc;
     },
     EWOULDBLOCK},
    {"send_ended",
     [](Calls& t) {
       SOCKET s = t.connected();
       t.status(int16(t.rec(s)->tcp_tid), 2);
       return send(s, buf, 10, 0);
     },
     ECONNRESET},
    {"send_datagram_oob", [](Calls& t) { return send(t.udp_connected(1024, 53), buf, 10, MSG_OOB); }, EOPNOTSUPP},
    {"send_datagram_too_long", [](Calls& t) { return send(t.udp_connected(1024, 53), buf, 1025, 0); }, EMSGSIZE},
    {"send_datagram_oob_before_negative_length",
     [](Calls& t) { return send(t.udp_connected(1024, 53), buf, -1, MSG_OOB); },
     EOPNOTSUPP},
    {"send_datagram_negative_length", [](Calls& t) { return send(t.udp_connected(1024, 53), buf, -1, 0); }, EINVAL},
    // sendto: bound, length, address, family, then per type
    {"sendto_unbound",
     [](Calls&) {
       sockaddr_in to = inet(10, 0, 2, 2, 53);
       return sendto(socket(2, 2, 0), buf, 10, 0, sa(to), 16);
     },
     EINVAL},
    {"sendto_short_length",
     [](Calls& t) {
       sockaddr_in to = inet(10, 0, 2, 2, 53);
       return sendto(t.bound(SOCK_DGRAM, 7), buf, 10, 0, sa(to), 15);
     },
     EFAULT},
    {"sendto_no_address_before_family",
     [](Calls& t) {
       // Zero address and family 1 together: EDESTADDRREQ shows that sendto looks at the address
       // first, the reverse of connect.
       sockaddr_in to = inet(0, 0, 0, 0, 53, 1);
       return sendto(t.bound(SOCK_DGRAM, 7), buf, 10, 0, sa(to), 16);
     },
     EDESTADDRREQ},
    {"sendto_family",
     [](Calls& t) {
       sockaddr_in to = inet(10, 0, 2, 2, 53, 1);
       return sendto(t.bound(SOCK_DGRAM, 7), buf, 10, 0, sa(to), 16);
     },
     EAFNOSUPPORT},
    {"sendto_stream_not_connected",
     [](Calls& t) {
       sockaddr_in to = inet(10, 0, 2, 2, 53);
       return sendto(t.bound(SOCK_STREAM, 7), buf, 10, 0, sa(to), 16);
     },
     ENOTCONN},
    {"sendto_oob",
     [](Calls& t) {
       sockaddr_in to = inet(10, 0, 2, 2, 53);
       return sendto(t.bound(SOCK_DGRAM, 7), buf, 10, MSG_OOB, sa(to), 16);
     },
     EOPNOTSUPP},
    {"sendto_too_long",
     [](Calls& t) {
       // With 1025 bytes to a good address, the length of the data is the only thing to refuse.
       sockaddr_in to = inet(10, 0, 2, 2, 53);
       return sendto(t.bound(SOCK_DGRAM, 7), buf, 1025, 0, sa(to), 16);
     },
     EMSGSIZE},
    {"sendto_port_0_before_the_look_up",
     [](Calls& t) {
       // This host has no hardware address either, so a lookup would end in ETIMEDOUT. EINVAL
       // shows that port 0 is refused before it is tried.
       sockaddr_in to = inet(10, 0, 2, 9, 0);
       return sendto(t.bound(SOCK_DGRAM, 7), buf, 10, 0, sa(to), 16);
     },
     EINVAL},
    {"send_datagram_to_port_0",
     [](Calls& t) { return send(t.udp_connected(1024, 0), buf, 10, 0); }, EINVAL},
    {"send_datagram_the_stack_refuses",
     [](Calls& t) {
       SOCKET s = t.udp_connected(1024, 53);
       // Major 7, minor 2 is the datagram send. The refusal is set once the socket is ready, and
       // the call must turn the stack's return code 11 into ENETDOWN.
       t.stack().answer(7, 2, {.return_code = 11});
       return send(s, buf, 10, 0);
     },
     ENETDOWN},
    {"bind_datagram_the_stack_refuses",
     [](Calls& t) {
       // The refusal must be set before bind asks the stack to register the port. Unlike the free
       // record above, this socket must end with its bind flag at 0.
       t.stack().answer(7, 0, {.return_code = 5});
       sockaddr_in in = inet(0, 0, 0, 0, 1024);
       SOCKET s = socket(2, 2, 0);
       int16 rc = bind(s, sa(in), 16);
       EXPECT_EQ(t.rec(s)->bind, 0) << "not bound";
       return rc;
     },
     EADDRINUSE},
    {"bind_datagram_port_0_the_stack_refuses_every_port",
     [](Calls& t) {
       // Port 0 leaves the choice of port to bind. Since the stack refuses registration, the call
       // has to give up with EADDRINUSE rather than keep trying.
       t.stack().answer(7, 0, {.return_code = 5});
       sockaddr_in in = inet(0, 0, 0, 0, 0);
       return bind(socket(2, 2, 0), sa(in), 16);
     },
     EADDRINUSE},
    // connect on a socket that has a connection or a listener's records
    {"connect_accepted",
     [](Calls& t) {
       SOCKET a = t.accepted();
       // Catches a failed setup here; a negative handle would otherwise show up only as a puzzling
       // ENOTSOCK in place of EISCONN.
       EXPECT_GE(a, 0);
       sockaddr_in to = inet(10, 0, 2, 2, 80);
       return connect(a, sa(to), 16);
     },
     EISCONN},
    {"connect_listening",
     [](Calls& t) {
       // A listener has no connection of its own, so the code is EINVAL and not the EISCONN of an
       // accepted socket.
       SOCKET l = t.listening();
       sockaddr_in to = inet(10, 0, 2, 2, 80);
       return connect(l, sa(to), 16);
     },
     EINVAL},
    {"sendto_no_hardware_address",
     [](Calls& t) {
       sockaddr_in to = inet(10, 0, 2, 9, 53);
       return sendto(t.bound(SOCK_DGRAM, 7), buf, 10, 0, sa(to), 16);
     },
     ETIMEDOUT},
};

// GoogleTest finds this by argument type when it prints a parameter. Without it a failure would
// show the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class Checks : public Calls, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Checks, FailWithTheirCode) {
  // Cleared first, so that a code left by an earlier test cannot pass for this row's.
  global_socket_error = 0;
  int16 rc = GetParam().call(*this);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(global_socket_error, GetParam().error);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Calls, Checks, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

// What the checks let through.
TEST_F(Calls, SocketTakesAnyProtocolAndBindSharesPortsAcrossTypes) {
  // Protocol 99 is neither refused nor changed, only stored. The expectations after it pin the
  // defaults of a new record, such as blocking mode.
  SOCKET s = socket(2, 1, 99);
  ASSERT_EQ(s, 0);
  EXPECT_EQ(rec(s)->sock_protocol, 99);
  EXPECT_EQ(rec(s)->inuse, 1);
  EXPECT_EQ(rec(s)->block, 1);
  EXPECT_EQ(rec(s)->linger_delay, 4);
  sockaddr_in in = inet(10, 1, 2, 3, 7);
  ASSERT_EQ(bind(s, sa(in), 16), 0);
  EXPECT_EQ(std::memcmp(rec(s)->sock_ip, kMyIp, 4), 0) << "always the configured address";
  ASSERT_EQ(bind(socket(2, 2, 0), sa(in), 16), 0) << "a datagram socket beside a stream socket";
  SOCKET again = socket(2, 1, 0);
  // Written straight into the record instead of through setsockopt. Without it this bind would
  // fail with EADDRINUSE, since the first stream socket holds port 7.
  rec(again)->so_reuseaddr = 1;
  EXPECT_EQ(bind(again, sa(in), 16), 0);
  // Two stream sockets ask for port 0 without the reuse flag, and both must succeed.
  SOCKET zero = socket(2, 1, 0);
  sockaddr_in any = inet(0, 0, 0, 0, 0);
  EXPECT_EQ(bind(zero, sa(any), 16), 0);
  EXPECT_EQ(bind(socket(2, 1, 0), sa(any), 16), 0) << "port 0 is never in use";
}

}  // namespace
}  // namespace calls
