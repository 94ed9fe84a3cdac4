// The engine against a scripted peer: LCP, IPCP and PAP exchanges, the
// bounds that end a link, and what it answers to packets it does not know.
#include <gtest/gtest.h>

#include <algorithm>

#include "peer.h"

namespace {

using namespace ppp_test;

// Walks the list with for_each_option and takes the first option of the given type; a later
// duplicate is passed over. The value leaves out the two bytes of type and length, so {1, 4, 0x05,
// 0xDC} gives {0x05, 0xDC}. When the option is absent, *value stays as the caller passed it. A
// list that for_each_option does not accept fails the test here without stopping it.
bool has_option(const Bytes& opts, std::uint8_t type, Bytes* value = nullptr) {
  bool found = false;
  EXPECT_TRUE(for_each_option(opts.data(), opts.size(), [&](std::uint8_t t, const std::uint8_t* o, std::size_t n) {
    if (t == type && !found) {
      found = true;
      if (value) value->assign(o + 2, o + n);
    }
  }));
  return found;
}

// The needle must appear as one unbroken run of bytes; std::search returns hay.end() when there is
// no such run.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A configuration with a PAP user and password, or with none.
Config user_if(bool credentials) {
  // The comma operator puts both assignments under the one if, so a user name is never set without
  // its password.
  Config c;
  if (credentials) c.user = "u", c.password = "p";
  return c;
}

// Matches a part of a trace line, so a test can name a state change without knowing the rest of
// the line.
bool traced(const Harness& h, const std::string& text) {
  for (auto& t : h.traces)
    if (t.find(text) != std::string::npos) return true;
  return false;
}

// Settles one half at a time: the peer first answers our request and then sends its own, in LCP
// and again in IPCP. That order takes both through Ack-Rcvd, the path the trace check at the end
// looks for; with the peer's request first they would pass through Ack-Sent instead.
TEST(PppEngine, ComesUpWithTheAddressThePeerAssignsAndCarriesIp) {
  Config c;
  c.our_ip = ip(192, 168, 7, 9);  // what SOCKET.CFG says: only our request
  Harness h(c);
  h.start();
  Packet req = h.expect(kProtoLcp, kConfReq);
  // LCP option types used throughout: 1 is the MRU, 2 the control-character map, 5 the magic
  // number, 7 protocol-field and 8 address/control-field compression.
  Bytes v;
  ASSERT_TRUE(has_option(req.body(), 2, &v));
  EXPECT_EQ(v, (Bytes{0, 0, 0, 0})) << "asks for no escaping at all";
  EXPECT_TRUE(has_option(req.body(), 5));
  EXPECT_TRUE(has_option(req.body(), 7));
  EXPECT_TRUE(has_option(req.body(), 8));
  EXPECT_FALSE(has_option(req.body(), 1)) << "the default MRU is not asked for";
  // Nothing is agreed yet, so the first request has to travel with its full header.
  EXPECT_FALSE(req.compressed_ac || req.compressed_proto);

  h.lcp(kConfAck, req.id(), req.body());
  h.lcp(kConfReq, 7, cat({opt32(2, 0), opt32(5, 0x11223344), opt(7), opt(8)}));
  h.expect(kProtoLcp, kConfAck);
  ASSERT_EQ(h.engine.lcp_state(), State::opened);
  EXPECT_EQ(h.engine.phase(), Phase::network);

  Packet ipreq = h.expect(kProtoIpcp, kConfReq);
  // In IPCP, option 2 is the compression protocol, 3 the address, 129 and 131 the two DNS servers.
  // An address of 0 asks the peer to name one. The slot byte is the highest slot number, hence 15
  // for 16 slots.
  const Bytes vj = opt(2, {0x00, 0x2D, 15, 1});  // VJ, 16 slots, slot numbers left out
  EXPECT_EQ(ipreq.body(), cat({opt32(3, ip(192, 168, 7, 9)), opt32(129, 0), opt32(131, 0), vj}));
  EXPECT_TRUE(ipreq.compressed_ac) << "the peer agreed to address/control compression";
  EXPECT_FALSE(ipreq.compressed_proto) << "0x8021 has no one-byte form";
  // The Nak corrects options 3 and 129 and says nothing of 131, so the next request must change
  // those two and still ask with 0 for the second DNS server. That is why dns2 is 0 once the link
  // is up.
  h.ipcp(kConfNak, ipreq.id(), cat({opt32(3, ip(10, 0, 2, 15)), opt32(129, ip(10, 0, 2, 3))}));
  ipreq = h.expect(kProtoIpcp, kConfReq);
  EXPECT_EQ(ipreq.body(),
            cat({opt32(3, ip(10, 0, 2, 15)), opt32(129, ip(10, 0, 2, 3)), opt32(131, 0), vj}));
  h.ipcp(kConfAck, ipreq.id(), ipreq.body());
  EXPECT_TRUE(h.ups.empty()) << "not up before the peer's side is agreed";
  h.ipcp(kConfReq, 3, opt32(3, ip(10, 0, 2, 2)));
  h.expect(kProtoIpcp, kConfAck);

  ASSERT_EQ(h.ups.size(), 1u);
  EXPECT_EQ(h.ups[0].our_ip, ip(10, 0, 2, 15));
  EXPECT_EQ(h.ups[0].peer_ip, ip(10, 0, 2, 2));
  EXPECT_EQ(h.ups[0].dns1, ip(10, 0, 2, 3));
  EXPECT_EQ(h.ups[0].dns2, 0u);
  EXPECT_TRUE(h.engine.ip_up());

  // The peer's map is 0: control bytes go bare; the fields are compressed.
  Bytes packet{0x45, 0x00, 0x01, 0x11, 0x13, 0x7E, 0x20};
  // Cleared so that the search below sees the bytes of this one packet and not of the negotiation.
  h.line.clear();
  ASSERT_TRUE(h.engine.send_ip(packet.data(), packet.size(), h.now));
  Packet out = h.expect(kProtoIp);
  EXPECT_EQ(out.data, packet);
  EXPECT_TRUE(out.compressed_ac && out.compressed_proto);
  // 0x7E goes out as 0x7D followed by 0x7E ^ 0x20 = 0x5E, while 0x01, 0x11 and 0x13 stand bare in
  // front of it.
  EXPECT_TRUE(contains(h.line, Bytes{0x01, 0x11, 0x13, 0x7D, 0x5E})) << "only the flag is escaped";

  h.send(kProtoIp, Bytes{0x45, 1, 2, 3});
  ASSERT_EQ(h.ip_in.size(), 1u);
  EXPECT_EQ(h.ip_in[0], (Bytes{0x45, 1, 2, 3}));
  // A compressed frame from the peer is taken whether we asked or not.
  Bytes c1{0x21, 0x45, 9, 9};
  // The content is built by hand: 0x21 is the one-byte form of protocol 0x0021, with no 0xFF 0x03
  // before it. encode_frame adds the flags, the escapes and the FCS, but no PPP header.
  Bytes wire;
  encode_frame(c1.data(), c1.size(), 0, wire);
  h.feed(wire);
  ASSERT_EQ(h.ip_in.size(), 2u);
  EXPECT_EQ(h.ip_in[1], (Bytes{0x45, 9, 9}));

  for (const char* t : {"lcp: Initial -> Starting", "lcp: Req-Sent -> Ack-Rcvd", "lcp: Ack-Rcvd -> Opened",
                        "ipcp: Ack-Rcvd -> Opened", "ipcp: peer assigns us 10.0.2.15",
                        "ipcp: peer offers primary dns 10.0.2.3"})
    EXPECT_TRUE(traced(h, t)) << t;
  EXPECT_TRUE(h.downs.empty());
}

TEST(PppEngine, FollowsThePeersAnswersToOurRequest) {
  // Each case answers the first request once and looks at the one that follows. Our map 0 joined
  // with the Nak's 0x000A0000 gives 00 0A 00 00. An MRU hint of 0x05DC (1500) is taken over, while
  // 0x2000 (8192) makes the option disappear. The MRU cases configure 1000 because the default
  // 1500 is not asked for, and there would be no option to Nak.
  struct Case {
    const char* name;
    std::uint16_t mru;
    std::uint8_t code;
    Bytes answer;                                  // the peer's Nak or Reject
    std::vector<std::uint8_t> present, absent;     // options of our next request
    std::uint8_t type;                             // and the value of one of them
    Bytes value;
  } cases[] = {
      {"reject magic and pfc", 1500, kConfRej, cat({opt32(5, 0), opt(7)}), {2, 8}, {5, 7}, 2, {0, 0, 0, 0}},
      {"nak accm: the union of both maps", 1500, kConfNak, opt32(2, 0x000A0000), {2, 5}, {}, 2,
       {0x00, 0x0A, 0x00, 0x00}},
      {"nak mru with one we can take", 1000, kConfNak, opt(1, {0x05, 0xDC}), {1}, {}, 1, {0x05, 0xDC}},
      {"nak mru beyond our buffer: stop asking", 1000, kConfNak, opt(1, {0x20, 0x00}), {2}, {1}, 2,
       {0, 0, 0, 0}},
      {"reject everything", 1000, kConfRej, cat({opt(1, {0x03, 0xE8}), opt32(2, 0), opt32(5, 0), opt(7), opt(8)}),
       {}, {1, 2, 5, 7, 8}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.mru = c.mru;
    Harness h(cfg);
    h.start();
    Packet first = h.expect(kProtoLcp, kConfReq);
    h.lcp(c.code, first.id(), c.answer);
    Packet next = h.expect(kProtoLcp, kConfReq);
    // A changed request needs a new id, or a late answer to the first one could be taken for an
    // answer to this one.
    EXPECT_NE(next.id(), first.id());
    for (auto t : c.present) EXPECT_TRUE(has_option(next.body(), t)) << int(t);
    for (auto t : c.absent) EXPECT_FALSE(has_option(next.body(), t)) << int(t);
    // Type 0 marks a case with no value to compare. If the option is missing, v stays empty and
    // the comparison fails, so the result of has_option need not be checked.
    if (c.type) {
      Bytes v;
      has_option(next.body(), c.type, &v);
      EXPECT_EQ(v, c.value);
    }
    // The request as changed is the one an Ack must repeat.
    h.lcp(kConfAck, next.id(), next.body());
    EXPECT_EQ(h.engine.lcp_state(), State::ack_rcvd);
  }
}

TEST(PppEngine, IgnoresAnswersThatDoNotMatchOurRequest) {
  Harness h;
  h.start();
  Packet req = h.expect(kProtoLcp, kConfReq);
  Bytes other = req.body();
  // One flipped bit leaves the id and the length as they were, so only a comparison of the whole
  // body tells this packet from a true Ack.
  other.back() ^= 1;
  h.lcp(kConfAck, req.id(), other);                    // not what we asked for
  h.lcp(kConfAck, std::uint8_t(req.id() + 1), req.body());  // not our id
  // Neither false Ack may move the state or use up the request: the right Ack must still be taken
  // afterwards.
  EXPECT_EQ(h.engine.lcp_state(), State::req_sent);
  h.lcp(kConfAck, req.id(), req.body());
  EXPECT_EQ(h.engine.lcp_state(), State::ack_rcvd);
}

TEST(PppEngine, AnswersThePeersLcpRequestByTheRules) {
  const Bytes pap = opt(3, {0xC0, 0x23}), chap = opt(3, {0xC2, 0x23, 0x05});
  // An answer is a Reject if there is anything to reject, else a Nak if a value is wrong, else an
  // Ack. A Reject lists just the refused options: with an MRU of 0x0020 and an unknown 0x42
  // together, only 0x42 comes back. Alone, the MRU of 32 is Naked with 0x0044, 68. In the
  // malformed list option 7 claims a length of 1, less than its own two header bytes, so the
  // options cannot be told apart and the whole body is returned.
  struct Case {
    const char* name;
    bool credentials;
    Bytes request;
    std::uint8_t code;
    Bytes reply;  // for a Nak or Reject
  } cases[] = {
      {"everything known", false, cat({opt(1, {0x05, 0xDC}), opt32(2, 0), opt32(5, 99), opt(7), opt(8)}), kConfAck, {}},
      {"unknown and quality options are rejected alone", false,
       cat({opt32(2, 0), opt(0x42, {1, 2}), opt(4, {0xC0, 0x25, 0, 0, 0, 1})}), kConfRej,
       cat({opt(0x42, {1, 2}), opt(4, {0xC0, 0x25, 0, 0, 0, 1})})},
      {"an MRU below IP's minimum", false, opt(1, {0x00, 0x20}), kConfNak, opt(1, {0x00, 0x44})},
      {"rejects before naks", false, cat({opt(1, {0x00, 0x20}), opt(0x42)}), kConfRej, opt(0x42)},
      {"PAP without a user", false, pap, kConfRej, pap},
      {"PAP with a user", true, pap, kConfAck, {}},
      {"CHAP with a user: offered PAP", true, chap, kConfNak, pap},
      {"CHAP without a user", false, chap, kConfRej, chap},
      {"a malformed list, rejected whole", false, Bytes{2, 6, 0, 0, 0, 0, 7, 1}, kConfRej,
       Bytes{2, 6, 0, 0, 0, 0, 7, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(user_if(c.credentials));
    h.start();
    // Our own request is still unanswered here; the peer's must be answered all the same, under
    // the peer's id.
    h.lcp(kConfReq, 42, c.request);
    Packet r = h.expect(kProtoLcp, c.code);
    EXPECT_EQ(r.id(), 42);
    // An Ack repeats the request byte for byte, which is why the Ack rows leave reply empty.
    EXPECT_EQ(r.body(), c.code == kConfAck ? c.request : c.reply);
  }
}

TEST(PppEngine, GivesAPeerWithoutAnAddressTheDefaultOne) {
  struct Case {
    const char* name;
    std::vector<Bytes> requests;  // the peer's IPCP requests, one after another
    // codes[i] is the expected answer to requests[i], so this list must not be shorter than the
    // other.
    std::vector<std::uint8_t> codes;
    std::uint32_t peer_ip;
  } cases[] = {
      {"own address", {opt32(3, ip(10, 9, 8, 7))}, {kConfAck}, ip(10, 9, 8, 7)},
      {"asks for one with 0.0.0.0", {opt32(3, 0), opt32(3, ip(10, 0, 2, 2))}, {kConfNak, kConfAck},
       ip(10, 0, 2, 2)},
      {"names none and takes the hint", {Bytes{}, opt32(3, ip(10, 0, 2, 2))}, {kConfNak, kConfAck},
       ip(10, 0, 2, 2)},
      {"names none and ignores the hint", {Bytes{}, Bytes{}}, {kConfNak, kConfAck}, ip(10, 0, 2, 2)},
      {"VJ compression is taken", {cat({opt32(3, ip(1, 2, 3, 4)), opt(2, {0x00, 0x2D, 7, 0})})},
       {kConfAck}, ip(1, 2, 3, 4)},
      {"the old VJ form is declined", {cat({opt32(3, ip(1, 2, 3, 4)), opt(2, {0x00, 0x2D})}),
                                       opt32(3, ip(1, 2, 3, 4))},
       {kConfRej, kConfAck}, ip(1, 2, 3, 4)},
      {"another compression is declined",
       {cat({opt32(3, ip(1, 2, 3, 4)), opt(2, {0x00, 0x61, 1, 1})}), opt32(3, ip(1, 2, 3, 4))},
       {kConfRej, kConfAck}, ip(1, 2, 3, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.open_lcp();
    Packet req = h.expect(kProtoIpcp, kConfReq);
    // Our half is finished first, so the Ack of the peer's last request is what brings IP up, and
    // ups holds one entry at the end of each case.
    h.ipcp(kConfNak, req.id(), opt32(3, ip(10, 0, 2, 15)));
    req = h.expect(kProtoIpcp, kConfReq);
    h.ipcp(kConfAck, req.id(), req.body());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      h.ipcp(kConfReq, std::uint8_t(10 + i), c.requests[i]);
      Packet r = h.expect(kProtoIpcp, c.codes[i]);
      if (c.codes[i] == kConfNak) {
        EXPECT_EQ(r.body(), opt32(3, ip(10, 0, 2, 2)));
      }
    }
    ASSERT_EQ(h.ups.size(), 1u);
    EXPECT_EQ(h.ups[0].our_ip, ip(10, 0, 2, 15));
    EXPECT_EQ(h.ups[0].peer_ip, c.peer_ip);
  }
}

// A TCP segment from 10.0.2.15:1025 to 10.0.2.2:80, as lwIP would send it.
Bytes tcp_segment(std::uint32_t seq, std::size_t data, std::uint16_t id) {
  // 20 bytes of IP header and 20 of TCP header, zeroed on the next line, then the data as 0x61.
  // With data = 100 the total length is 140, stored high byte first as 0x00 0x8C.
  Bytes p(40 + data, 0x61);
  std::fill(p.begin(), p.begin() + 40, 0);
  p[0] = 0x45;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[4] = std::uint8_t(id >> 8);
  p[5] = std::uint8_t(id);
  // Time to live 64, then protocol 6 for TCP; VJ compresses TCP only, so another protocol number
  // would send the packet whole.
  p[8] = 64;
  p[9] = 6;
  Bytes addrs = {10, 0, 2, 15, 10, 0, 2, 2, 0x04, 0x01, 0x00, 0x50};
  // Offset 12 is where the IP addresses start. They fill 12 to 19, and the ports follow as the
  // first four bytes of the TCP header: 0x0401 is 1025, 0x0050 is 80.
  std::copy(addrs.begin(), addrs.end(), p.begin() + 12);
  // Most significant byte first: 1000 becomes 00 00 03 E8 in bytes 24 to 27.
  for (int i = 0; i < 4; ++i) p[24 + i] = std::uint8_t(seq >> (24 - 8 * i));
  p[31] = 1;  // ack 1
  // A TCP header of five 32-bit words without options, then the flags ACK and PSH, then a window
  // of 0x2000.
  p[32] = 0x50;
  p[33] = 0x18;
  p[34] = 0x20;
  // The IP header checksum has to come last, when the other header fields are set and bytes 10 and
  // 11 are still zero. For tcp_segment(1000, 100, 1) the ten words add up to 0x9DA4, with no carry
  // to fold, and the complement 0x625B is stored. The casts cut off the upper half of the inverted
  // 32-bit sum.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = std::uint8_t(~sum >> 8);
  p[11] = std::uint8_t(~sum);
  return p;
}

// VJ both ways as IPCP agreed it: what goes out is compressed by the
// peer's slot terms, what comes in compressed is rebuilt exactly; a peer
// that rejects the option, Naks other slots, or a configuration without
// VJ each end where they should.
TEST(PppEngine, VjHeaderCompressionAsIpcpAgreedIt) {
  const Bytes ours = opt(2, {0x00, 0x2D, 15, 1});
  struct Case {
    const char* name;
    bool vj;                // Config::vj
    Bytes answer;           // the peer's answer to our option: Ack (empty), Nak or Rej
    std::uint8_t code;
    Bytes peer_request;     // the peer's own compression option
    std::uint8_t reply;     // what we answer it
    // The two directions are agreed apart. Out follows the peer's own option, if we Ack it; in
    // follows ours, if the peer accepts it. So a peer that Naks our slots but sends no option of
    // its own gives in without out.
    bool out, in;           // compressed each way once up
  } cases[] = {
      {"both ways", true, {}, kConfAck, opt(2, {0x00, 0x2D, 3, 0}), kConfAck, true, true},
      {"the peer takes none", true, ours, kConfRej, {}, kConfAck, false, false},
      {"the peer keeps 4 slots", true, opt(2, {0x00, 0x2D, 3, 1}), kConfNak, {}, kConfAck, false,
       true},
      {"configured off", false, {}, kConfAck, opt(2, {0x00, 0x2D, 15, 1}), kConfRej, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.vj = c.vj;
    Harness h(cfg);
    h.open_lcp();
    Packet req = h.expect(kProtoIpcp, kConfReq);
    EXPECT_EQ(has_option(req.body(), 2), c.vj);
    // The address is Naked in each case, so a second request always follows; a Nak of the VJ slots
    // travels in the same packet.
    h.ipcp(kConfNak, req.id(),
           cat({opt32(3, ip(10, 0, 2, 15)), c.code == kConfNak ? c.answer : Bytes{}}));
    req = h.expect(kProtoIpcp, kConfReq);
    // The Reject answers the second request, and the third must come without the option. It is
    // that third request which is Acked below.
    if (c.code == kConfRej) {
      h.ipcp(kConfRej, req.id(), c.answer);
      req = h.expect(kProtoIpcp, kConfReq);
      EXPECT_FALSE(has_option(req.body(), 2));
    }
    Bytes v;
    if (c.code == kConfNak) {
      ASSERT_TRUE(has_option(req.body(), 2, &v));
      EXPECT_EQ(v, (Bytes{0x00, 0x2D, 3, 1})) << "asks again with the peer's slots";
    }
    h.ipcp(kConfAck, req.id(), req.body());
    h.ipcp(kConfReq, 1, cat({opt32(3, ip(10, 0, 2, 2)), c.peer_request}));
    Packet r = h.expect(kProtoIpcp, c.reply);
    // A Reject does not finish the peer's half. The peer has to ask again without the option, or
    // the link would not come up.
    if (c.reply == kConfRej) {
      EXPECT_EQ(r.body(), c.peer_request);
      h.ipcp(kConfReq, 2, opt32(3, ip(10, 0, 2, 2)));
      h.expect(kProtoIpcp, kConfAck);
    }
    ASSERT_TRUE(h.engine.ip_up());

    // Out: a segment loads the slot, the next goes compressed (or both whole).
    h.packets.clear();
    // b continues a: its sequence number 1100 is 1000 plus the 100 bytes of a, and the IP id rises
    // by one. VJ has no differences to send for such a packet. What remains is the change mask,
    // the slot number and the two bytes of TCP checksum, the 4 bytes checked below.
    Bytes a = tcp_segment(1000, 100, 1), b = tcp_segment(1100, 100, 2);
    ASSERT_TRUE(h.engine.send_ip(a.data(), a.size(), h.now));
    ASSERT_TRUE(h.engine.send_ip(b.data(), b.size(), h.now));
    Packet pa = h.expect(c.out ? kProtoVjUncompressed : kProtoIp);
    Packet pb = h.expect(c.out ? kProtoVjCompressed : kProtoIp);
    if (c.out) {
      EXPECT_EQ(pa.data[9], 0) << "slot 0 in the protocol field";
      EXPECT_EQ(pb.data.size(), 4u + 100) << "the 40 bytes of header in 4: the peer wants "
                                              "every packet to name its slot";
      EXPECT_EQ(pb.data[0] & resident::vj::kNewC, resident::vj::kNewC);
    } else {
      EXPECT_EQ(pa.data, a);
      EXPECT_EQ(pb.data, b);
    }
    // In: the same two from the peer's compressor, rebuilt byte for byte.
    h.ip_in.clear();
    // Built with the terms of our own option, 16 slots and slot numbers left out, as a peer that
    // accepted it would compress.
    resident::vj::Compressor peer(16, true);
    // a has to go first: it arrives with its full header and fills the slot from which the header
    // of b is rebuilt.
    for (const Bytes& p : {a, b}) {
      Bytes sent;
      resident::vj::Type t = peer.compress(p.data(), p.size(), &sent);
      h.send(t == resident::vj::Type::CompressedTcp ? kProtoVjCompressed : kProtoVjUncompressed,
             sent);
    }
    if (c.in) {
      EXPECT_EQ(h.ip_in, (std::vector<Bytes>{a, b}));
      // Only b counts; a travels as a VJ packet too, but with its header uncompressed.
      EXPECT_EQ(h.engine.counters().vj_in.compressed, 1u);
    } else {
      EXPECT_TRUE(h.ip_in.empty()) << "not agreed: not taken";
    }
  }
}

TEST(PppEngine, GivesUpAfterTheBoundWhenThePeerNeverAnswers) {
  Config c;
  c.timing.restart = 2s;
  c.timing.max_configure = 4;
  Harness h(c);
  Time t0 = h.now;
  h.start();
  // The list starts with the request that start() sends, so the loop adds just the repeats. With 2
  // s and a bound of 4 they go out at 0, 2, 4 and 6 s, and the link ends at 8 s.
  std::vector<Time> sent{h.now};
  h.expect(kProtoLcp, kConfReq);
  while (h.to_deadline()) {
    while (!h.packets.empty()) {
      EXPECT_EQ(h.packets.front().code(), kConfReq);
      h.packets.pop_front();
      sent.push_back(h.now);
    }
    // Ends the test if the engine should go on repeating its request, as the loop runs until no
    // deadline is left.
    ASSERT_LT(h.now - t0, 60s);
  }
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i] - sent[i - 1], 2s);
  ASSERT_EQ(h.downs.size(), 1u);
  EXPECT_EQ(h.downs[0].first, Reason::no_answer);
  EXPECT_EQ(h.now - t0, 8s) << "the last request also has its restart time";
  EXPECT_EQ(h.engine.phase(), Phase::dead);
  EXPECT_FALSE(h.engine.deadline());
  // A late request from the peer does not revive the link on its own...
  h.lcp(kConfReq, 1, {});
  EXPECT_TRUE(h.ups.empty());
  EXPECT_NE(h.engine.lcp_state(), State::opened);
  // ...but start() does.
  h.packets.clear();
  h.start();
  h.expect(kProtoLcp, kConfReq);
}

// A peer that answers but never agrees would keep the link renegotiating
// at the line's round-trip rate for ever: each way of it ends the link.
TEST(PppEngine, APeerThatNeverAgreesEndsTheNegotiation) {
  struct Case {
    const char* name;
    // The peer's answer to each of our requests and Rejects (and what it asks itself).
    std::function<void(Harness&, const Packet&, int round)> answer;
    std::string text;
    // The first three peers answer at once, so the clock hardly moves and a count of rounds must
    // end the link: hence 1 s. The last one leaves nothing to count, as our request is Acked and
    // no other packet comes, so only the 30 s limit can end it.
    std::chrono::seconds at_most;  // of the clock from the start
  } cases[] = {
      {"it Naks every request",
       [](Harness& h, const Packet& req, int round) {
         // The MRU hint alternates between 0x0501 on odd rounds and 0x0500 on even ones, so two
         // Naks in a row never ask for the same value.
         if (req.code() == kConfReq) h.lcp(kConfNak, req.id(), Bytes{1, 4, 0x05, std::uint8_t(0x00 + round % 2)});
       },
       "never an Ack", 1s},
      {"it Rejects every request",
       [](Harness& h, const Packet& req, int) { if (req.code() == kConfReq) h.lcp(kConfRej, req.id(), opt(7)); }, "never an Ack",
       1s},
      {"it asks for what we refuse, again and again",
       [](Harness& h, const Packet& p, int round) {
         // This runs for our Rejects as well as our requests. Only a request is Acked, but each
         // call sends the unknown option again, so every Reject draws the next request from the
         // peer.
         if (p.code() == kConfReq) h.lcp(kConfAck, p.id(), p.body());
         h.lcp(kConfReq, std::uint8_t(round), Bytes{99, 2});  // an option we do not know
       },
       "refused", 1s},
      {"it Acks ours and never asks",
       [](Harness& h, const Packet& req, int) { if (req.code() == kConfReq) h.lcp(kConfAck, req.id(), req.body()); },
       "within 30 s", 31s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Time t0 = h.now;
    h.start();
    int requests = 0;
    while (h.downs.empty() && requests < 1000) {
      while (!h.packets.empty() && h.downs.empty() && requests < 1000) {
        Packet p = h.packets.front();
        // Taken off the queue before it is answered, because the answer makes the engine queue new
        // packets.
        h.packets.pop_front();
        if (p.protocol == kProtoLcp && p.code() == kConfReq) c.answer(h, p, ++requests);
        else if (p.protocol == kProtoLcp && p.code() == kConfRej) c.answer(h, p, requests);
      }
      // The clock moves on only when the queue is empty, so a peer that keeps answering is
      // measured in rounds and not in time.
      if (h.downs.empty() && !h.to_deadline()) break;
    }
    ASSERT_EQ(h.downs.size(), 1u) << "after " << requests << " requests";
    EXPECT_EQ(h.downs[0].first, Reason::negotiation_failed);
    EXPECT_NE(h.downs[0].second.find("no LCP agreement: "), std::string::npos) << h.downs[0].second;
    EXPECT_NE(h.downs[0].second.find(c.text), std::string::npos) << h.downs[0].second;
    EXPECT_LE(requests, 30);
    EXPECT_LE(h.now - t0, c.at_most);
    // Lets the timers that follow the end of the link run out, in at most 10 steps; the work is
    // done in the condition.
    for (int i = 0; i < 10 && h.to_deadline(); ++i) {
    }
    EXPECT_FALSE(h.engine.deadline()) << "nothing left running";
    EXPECT_EQ(h.engine.phase(), Phase::dead);
  }
}

// The bounds leave a peer that takes a few rounds to agree alone.
TEST(PppEngine, APeerThatAgreesAfterSomeNaksComesUp) {
  Harness h;
  h.start();
  for (int round = 0; round < 4; ++round) {
    Packet req = h.expect(kProtoLcp, kConfReq);
    // Hints of 0x05D0 to 0x05D3, 1488 to 1491: four different values, each of which calls for a
    // new request.
    h.lcp(kConfNak, req.id(), Bytes{1, 4, 0x05, std::uint8_t(0xD0 + round)});
  }
  Packet req = h.expect(kProtoLcp, kConfReq);
  h.lcp(kConfAck, req.id(), req.body());
  for (int round = 0; round < 5; ++round) {  // and Naks of its own we send
    h.lcp(kConfReq, std::uint8_t(round), Bytes{1, 4, 0x00, 0x10});  // an MRU below the least we take
    EXPECT_TRUE(h.downs.empty());
  }
  // A request without options has nothing to refuse, so it is Acked. Our own request was Acked
  // before the loop, and the five Naks in between must not have undone that, so LCP opens here.
  h.lcp(kConfReq, 9, {});
  EXPECT_EQ(h.engine.lcp_state(), State::opened);
  EXPECT_TRUE(h.downs.empty());
}

TEST(PppEngine, EchoKeepAliveEndsALinkThatStoppedAnswering) {
  Config c;
  c.echo_interval = 5s;
  c.echo_failures = 3;
  Harness h(c);
  h.open_lcp();
  h.open_ipcp();
  // An answering peer keeps it up.
  for (int i = 0; i < 10; ++i) {
    h.advance(5s);
    Packet e = h.expect(kProtoLcp, kEchoReq);
    // The body of an echo starts with the sender's magic number. These four bytes stand for the
    // peer's; the looped line further down returns our own instead, and that reply must not count.
    h.lcp(kEchoRep, e.id(), Bytes{0x55, 0x66, 0x77, 0x88});
  }
  EXPECT_TRUE(h.downs.empty());
  // Then it goes quiet: three requests go unanswered, the fourth interval ends it.
  for (int i = 0; i < 3; ++i) {
    h.advance(5s);
    h.expect(kProtoLcp, kEchoReq);
    EXPECT_TRUE(h.downs.empty());
  }
  // The requests after 5, 10 and 15 s of silence had no answer. At 20 s the limit of 3 is reached,
  // and the link goes down instead of asking a fourth time.
  h.advance(5s);
  ASSERT_EQ(h.downs.size(), 1u);
  EXPECT_EQ(h.downs[0].first, Reason::keepalive_failed);
  EXPECT_FALSE(h.engine.ip_up());
  h.expect(kProtoLcp, kTermReq);
  Bytes p{0x45, 0, 0, 4};
  EXPECT_FALSE(h.engine.send_ip(p.data(), p.size(), h.now));
  // Our own echo coming back (a looped line) is no answer.
  Harness loop(c);
  loop.open_lcp();
  loop.open_ipcp();
  for (int i = 0; i < 4; ++i) {
    loop.advance(5s);
    // The fourth interval ends the link, so there is no echo request left to wait for.
    if (i < 3) {
      Packet e = loop.expect(kProtoLcp, kEchoReq);
      loop.lcp(kEchoRep, e.id(), e.body());
    }
  }
  ASSERT_EQ(loop.downs.size(), 1u);
  EXPECT_EQ(loop.downs[0].first, Reason::keepalive_failed);
}

TEST(PppEngine, AnswersEchoRequestsWithItsMagic) {
  Harness h;
  h.start();
  Packet req = h.expect(kProtoLcp, kConfReq);
  Bytes magic;
  has_option(req.body(), 5, &magic);
  h.lcp(kConfAck, req.id(), req.body());
  // An empty request is enough to open LCP, and echo requests are answered only once it is open.
  h.lcp(kConfReq, 1, {});
  h.lcp(kEchoReq, 77, Bytes{1, 2, 3, 4, 'h', 'i'});
  Packet rep = h.expect(kProtoLcp, kEchoRep);
  EXPECT_EQ(rep.id(), 77);
  // The peer's magic 1, 2, 3, 4 is replaced by ours, the one sent in option 5, and the data after
  // it comes back unchanged.
  EXPECT_EQ(rep.body(), cat({magic, Bytes{'h', 'i'}}));
}

TEST(PppEngine, EndsTheLinkForEachReasonOnce) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
    Reason reason;
    std::string text;  // part of the down text
    std::uint8_t sent;  // the LCP packet it sends for it, 0 for none
  } cases[] = {
      {"the peer terminates", [](Harness& h) { h.lcp(kTermReq, 9, Bytes{'b', 'y', 'e'}); },
       Reason::peer_terminated, "bye", kTermAck},
      {"we stop", [](Harness& h) { h.engine.stop(h.now); }, Reason::closed, "closed", kTermReq},
      {"the carrier goes", [](Harness& h) { h.engine.carrier_lost(h.now); }, Reason::lost_carrier, "line",
       0},
      {"the peer closes IPCP", [](Harness& h) { h.ipcp(kTermReq, 4, {}); }, Reason::peer_terminated, "IPCP",
       kTermReq},
      {"the peer rejects IPCP", [](Harness& h) { h.lcp(kProtoRej, 5, cat({Bytes{0x80, 0x21}, control(1, 1, {})})); },
       Reason::negotiation_failed, "IP", kTermReq},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.open_lcp();
    h.open_ipcp();
    // Emptied so that the case with no packet to send can check that the queue stays empty after
    // act.
    h.packets.clear();
    c.act(h);
    ASSERT_EQ(h.downs.size(), 1u);
    EXPECT_EQ(h.downs[0].first, c.reason);
    EXPECT_NE(h.downs[0].second.find(c.text), std::string::npos) << h.downs[0].second;
    EXPECT_FALSE(h.engine.ip_up());
    if (c.sent) h.expect(kProtoLcp, c.sent);
    else EXPECT_TRUE(h.packets.empty());
    // Whatever follows (the peer's Terminate-Ack, timers) ends in a dead
    // link with no further event and no timer left.
    h.lcp(kTermAck, 1, {});
    for (int i = 0; i < 10 && h.to_deadline(); ++i) {
    }
    EXPECT_FALSE(h.engine.deadline());
    EXPECT_EQ(h.downs.size(), 1u);
    EXPECT_EQ(h.engine.phase(), Phase::dead);
  }
}

TEST(PppEngine, StartsAgainWhileItsTerminateIsStillRunning) {
  Harness h;
  h.open_lcp();
  h.open_ipcp();
  h.engine.stop(h.now);
  h.expect(kProtoLcp, kTermReq);
  // Drops what the old link sent, so the request expected next can only come from the new start.
  h.packets.clear();
  h.engine.start(h.now);  // no Terminate-Ack has come
  Packet req = h.expect(kProtoLcp, kConfReq);
  h.lcp(kConfAck, req.id(), req.body());
  h.lcp(kConfReq, 2, {});
  h.open_ipcp();
  for (int i = 0; i < 3; ++i) h.advance(3s);  // past the old Terminate's timers, short of an echo
  // The single entry is the one from stop(). A timer of the old Terminate that fired into the new
  // link would add a second or take IP down.
  ASSERT_EQ(h.downs.size(), 1u);
  EXPECT_EQ(h.downs[0].first, Reason::closed);
  EXPECT_TRUE(h.engine.ip_up());
}

TEST(PppEngine, AuthenticatesWithPapAndNeverTracesTheSecrets) {
  const std::string user = "alice-dialup", password = "s3cret-Pw";
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    Config c;
    c.user = user;
    c.password = password;
    Harness h(c);
    h.open_lcp(opt(3, {0xC0, 0x23}));
    EXPECT_EQ(h.engine.phase(), Phase::authenticate);
    Packet a = h.expect(kProtoPap, 1);
    // A PAP request holds two strings, each behind a byte with its length: 12 and the user name,
    // then 9 and the password.
    Bytes want{std::uint8_t(user.size())};
    want.insert(want.end(), user.begin(), user.end());
    want.push_back(std::uint8_t(password.size()));
    want.insert(want.end(), password.begin(), password.end());
    EXPECT_EQ(a.body(), want);
    EXPECT_TRUE(h.none_of(kProtoIpcp)) << "IPCP waits for the authentication";
    // A peer slow to answer gets the request again, with a new id.
    h.advance(3s);
    Packet again = h.expect(kProtoPap, 1);
    EXPECT_NE(again.id(), a.id());
    // PAP code 2 accepts and 3 refuses. The answer is well formed and carries the id of the first
    // request, so the id alone must make the engine pass it over; taken, the refusal would end the
    // link here.
    h.send(kProtoPap, control(accepted ? 2 : 3, a.id(), Bytes{5, 's', 't', 'a', 'l', 'e'}));
    EXPECT_TRUE(h.downs.empty()) << "an answer to an old request is not taken";
    std::string msg = accepted ? "welcome" : "bad password";
    Bytes body{std::uint8_t(msg.size())};
    body.insert(body.end(), msg.begin(), msg.end());
    h.send(kProtoPap, control(accepted ? 2 : 3, again.id(), body));
    if (accepted) {
      h.expect(kProtoIpcp, kConfReq);
      EXPECT_TRUE(h.downs.empty());
    } else {
      ASSERT_EQ(h.downs.size(), 1u);
      EXPECT_EQ(h.downs[0].first, Reason::auth_refused);
      // The peer's own message has to reach the down text, so that the user learns why the link
      // ended.
      EXPECT_NE(h.downs[0].second.find("bad password"), std::string::npos);
      h.expect(kProtoLcp, kTermReq);
    }
    for (const std::string& t : h.traces) {
      EXPECT_EQ(t.find(user), std::string::npos) << t;
      EXPECT_EQ(t.find(password), std::string::npos) << t;
    }
    // The down text is searched for the password only; the traces above must hold neither the
    // password nor the user name.
    for (auto& d : h.downs) EXPECT_EQ(d.second.find(password), std::string::npos);
  }
}

TEST(PppEngine, APeerInsistingOnAnAuthenticationWeLackEndsTheLink) {
  struct Case {
    const char* name;
    bool credentials;
    Bytes auth;
    const char* text;
  } cases[] = {
      {"PAP, no user name set", false, opt(3, {0xC0, 0x23}), "no user name"},
      {"CHAP, we have PAP only", true, opt(3, {0xC2, 0x23, 0x05}), "CHAP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(user_if(c.credentials));
    h.start();
    // The first demand gets a Reject without a user name, or a Nak offering PAP when there is one.
    // The same demand again shows that the peer will not give way, and ends the link at once.
    h.lcp(kConfReq, 1, c.auth);
    EXPECT_TRUE(h.downs.empty()) << "the first refusal is an offer";
    h.lcp(kConfReq, 2, c.auth);
    ASSERT_EQ(h.downs.size(), 1u);
    EXPECT_EQ(h.downs[0].first, Reason::auth_refused);
    EXPECT_NE(h.downs[0].second.find(c.text), std::string::npos) << h.downs[0].second;
    h.expect(kProtoLcp, kTermReq);
  }
}

TEST(PppEngine, RejectsWhatItDoesNotSpeak) {
  Harness h;
  h.open_lcp();
  h.open_ipcp();
  h.packets.clear();
  Bytes ipv6cp = control(1, 1, opt(1, {1, 2, 3, 4, 5, 6, 7, 8}));
  h.send(0x8057, ipv6cp);
  Packet pr = h.expect(kProtoLcp, kProtoRej);
  // A Protocol-Reject carries the two bytes of the protocol number and then the refused packet. A
  // Code-Reject, below, carries the LCP packet from its code byte on, with no protocol number.
  EXPECT_EQ(pr.body(), cat({Bytes{0x80, 0x57}, ipv6cp}));
  Bytes odd = control(0x20, 3, Bytes{9, 9});
  h.send(kProtoLcp, odd);
  Packet cr = h.expect(kProtoLcp, kCodeRej);
  EXPECT_EQ(cr.body(), odd);
  // A header that is no PPP header is counted and dropped.
  h.feed(frame(0x0200, Bytes{1}));  // even low byte: not a protocol
  // The control byte is 0x13 where PPP has 0x03. It is framed with the full map so that 0x13 goes
  // out escaped; bare, the receiver could drop it as flow control and would not see the wrong
  // header.
  Bytes bad_control{0xFF, 0x13, 0x00, 0x21, 0x45};
  Bytes wire;
  encode_frame(bad_control.data(), bad_control.size(), kAccmAll, wire);
  h.feed(wire);
  EXPECT_EQ(h.engine.counters().bad_header, 2u);
  EXPECT_TRUE(h.packets.empty());
  EXPECT_TRUE(h.downs.empty());
  EXPECT_EQ(h.ip_in.size(), 0u);
}

TEST(PppEngine, DropsNetworkPacketsBeforeTheirTime) {
  Harness h;
  h.start();
  h.send(kProtoIp, Bytes{0x45, 1, 2, 3});
  h.send(kProtoIpcp, control(1, 1, opt32(3, ip(1, 2, 3, 4))));
  // Both packets come before LCP is open and are dropped. Only the count shows it, as no IPCP
  // answer goes out and nothing is handed on as IP.
  EXPECT_EQ(h.engine.counters().discarded, 2u);
  EXPECT_TRUE(h.none_of(kProtoIpcp));
  EXPECT_TRUE(h.ip_in.empty());
  Bytes p{0x45, 0, 0, 4};
  EXPECT_FALSE(h.engine.send_ip(p.data(), p.size(), h.now));
  // A refused outgoing packet has a counter of its own, apart from the discarded incoming ones.
  EXPECT_EQ(h.engine.counters().ip_dropped, 1u);
}

TEST(PppEngine, DetectsALoopedBackLine) {
  Bytes pending;
  Config c;
  c.seed = 99;
  std::vector<std::pair<Reason, std::string>> downs;
  // The engine's output is collected in pending and fed back to its own input below, so it hears
  // each of its requests as if a peer had sent it, with its own magic number inside.
  Engine e(c, Events{[&](const std::uint8_t* p, std::size_t n) { pending.insert(pending.end(), p, p + n); },
                     nullptr, nullptr, [&](Reason r, const std::string& s) { downs.push_back({r, s}); }, nullptr});
  Time now = Time{} + 1h;
  e.start(now);
  for (int i = 0; i < 200 && downs.empty(); ++i) {
    Bytes b;
    // The bytes are moved out first, because line_in makes the engine send, and that appends to
    // pending while b is still being read.
    b.swap(pending);
    if (b.empty()) {
      // Nothing is on the line, so the engine is waiting for a timer; 3 s are let pass and tick()
      // runs it. The loop stops after 200 rounds even if the link never ends.
      now += 3s;
      e.tick(now);
    } else {
      e.line_in(b.data(), b.size(), now);
    }
  }
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].first, Reason::negotiation_failed);
  EXPECT_NE(downs[0].second.find("looped back"), std::string::npos) << downs[0].second;
}

TEST(PppEngine, ChecksItsSettings) {
  // 256 characters are one more than the single length byte of a PAP request can express, so both
  // long names must be refused before a link is started.
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* error;  // part of it, or "" for none
  } cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"long user name", [](Config& c) { c.user.assign(256, 'u'); }, "user name"},
      {"long password", [](Config& c) { c.password.assign(256, 'p'); }, "password"},
      {"tiny mru", [](Config& c) { c.mru = 100; }, "MRU"},
      {"no restart time", [](Config& c) { c.timing.restart = 0ms; }, "restart"},
      {"no echo failures allowed", [](Config& c) { c.echo_failures = 0; }, "keep-alive"},
  };
  for (const Case& c : cases) {
    Config cfg;
    c.change(cfg);
    std::string e = check_config(cfg);
    if (*c.error == 0) {
      EXPECT_EQ(e, "") << c.name;
    } else {
      EXPECT_NE(e.find(c.error), std::string::npos) << c.name << ": " << e;
      // The error may name the password setting but must not quote its value.
      EXPECT_EQ(e.find(std::string(256, 'p')), std::string::npos);
    }
  }
}

}  // namespace
