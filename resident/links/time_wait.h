// slirp ends a connection whose host side closed first in TIME_WAIT, and
// keeps its host socket (a descriptor and its buffers) the ten seconds
// that lasts. Here nothing can reach that state's guard any more: the
// guest's side is gone, and slirp has handed the host all it had. This
// watches the segments both ways for that end and makes the reset that
// lets slirp free the connection at once. No lwIP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace resident::links {

class TimeWaits {
 public:
  // A frame from the guest to slirp, before slirp has it.
  void from_guest(const std::uint8_t* frame, std::size_t len);
  // A frame slirp sent the guest. True when it ended a connection in
  // slirp's TIME_WAIT: ready() has it then.
  bool from_slirp(const std::uint8_t* frame, std::size_t len);

  struct Ended {
    std::uint16_t far_port = 0;       // the host peer's side of the flow
    std::vector<std::uint8_t> reset;  // the frame for slirp
  };
  // The connections that ended so since the last call.
  std::vector<Ended> take_ready();

 private:
  struct Flow {
    bool far_fin = false, guest_fin = false;
    std::uint32_t far_fin_end = 0, guest_fin_end = 0;
    std::vector<std::uint8_t> head;  // the guest's FIN: Ethernet, IP, TCP
  };
  // Flows slirp closed first, by guest port, far address and far port.
  std::unordered_map<std::uint64_t, Flow> flows_;
  std::vector<Ended> ready_;
};

}  // namespace resident::links
