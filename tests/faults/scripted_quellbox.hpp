// A QuellBox that misbehaves on purpose: a WebSocket server on an ephemeral loopback port whose
// connections each follow the next step of a script. A step can leave the handshake unanswered,
// or answer it and then write bytes verbatim onto the socket (hand-made frames: fragments,
// pings, a frame cut short, a frame over the size cap, invalid UTF-8) and then keep the
// connection, close it, or drop it. Connections past the end of the script are answered and
// read like a well-behaved QuellBox. Text frames from the plugin are recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

// Server-to-client frames, unmasked as the protocol requires.
namespace ws_frame {
enum Opcode : unsigned char { continuation = 0x0, text = 0x1, binary = 0x2, ping = 0x9 };
std::string make(Opcode opcode, std::string_view payload, bool fin = true);
inline std::string text_frame(std::string_view payload) {
  return make(text, payload);
}
// Only the header of a frame of `declared_length` bytes, for frames sent in pieces.
std::string header(Opcode opcode, std::uint64_t declared_length, bool fin = true);
}  // namespace ws_frame

struct Step {
  enum class Then { keep, close };  // close: a FIN after the bytes
  bool answer_handshake = true;
  std::string bytes;  // written after the handshake answer
  Then then = Then::keep;
  // Whether this connection's frames are recorded. A connection that breaks soon after the
  // handshake may lose the plugin's first frames on the way, so those are left out.
  bool record = true;
};

class ScriptedQuellBox {
 public:
  ScriptedQuellBox();
  ~ScriptedQuellBox();
  ScriptedQuellBox(const ScriptedQuellBox&) = delete;
  ScriptedQuellBox& operator=(const ScriptedQuellBox&) = delete;

  std::uint16_t port() const;

  // Appends steps for the connections still to come.
  void script(std::vector<Step> steps);
  // Appends one step for the next `times` connections, holding its bytes once.
  void repeat(Step step, int times);
  // TCP connections accepted, and handshakes answered.
  int accepts() const;
  int handshakes() const;
  bool wait_for_handshakes(int n, std::chrono::milliseconds timeout = 5s);
  bool wait_for_accepts(int n, std::chrono::milliseconds timeout = 5s);
  // Connections that have ended, from either side; each counts once.
  int gone() const;
  bool wait_for_gone(int n, std::chrono::milliseconds timeout = 5s);
  // Pongs the plugin sent, with their payloads.
  std::vector<std::string> pongs() const;

  // The next text frame the plugin sent on a recorded connection; nothing on timeout.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 5s);
  std::vector<std::string> drain();
  // Writes bytes verbatim to the newest connection that completed its handshake.
  void send_raw(std::string bytes);
  // Drops every connection without a close frame.
  void drop_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
