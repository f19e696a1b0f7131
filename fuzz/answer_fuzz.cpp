// The check-in client's reading of an answer: the body decoder under every
// kind of status the server may send with it, and the whole exchange with a
// loopback server that sends the answer plain or gzip-coded, with a length or
// chunked, at any size up to a few MiB.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/api.hpp"
#include "check.hpp"

namespace {

using namespace vantry;

constexpr std::size_t kMaxAnswer = 65536;

std::string gzipped(std::string_view data) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One loopback server for the whole run: it answers each connection's
// request with the bytes set for the current input, then closes.
class AnswerServer {
 public:
  AnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0);
    FUZZ_CHECK(::listen(fd_, 16) == 0);
    FUZZ_CHECK(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  void answerWith(std::string bytes) {
    const std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        continue;
      }
      // No waiting on the client's delayed acknowledgements.
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The request is small and ends with its JSON body's closing brace.
      std::string request;
      char buf[4096];
      while (request.empty() || request.back() != '}') {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string answer;
      {
        const std::lock_guard<std::mutex> lock(mu_);
        answer = answer_;
      }
      for (std::size_t off = 0; off < answer.size();) {
        const ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          break;  // the client stopped reading: an answer over the bound
        }
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

void checkDecoding(std::string_view body) {
  constexpr std::array<long, 6> kStatuses = {200, 201, 400, 404, 500, 302};
  std::optional<CheckinResponse> first;
  for (const long status : kStatuses) {
    const auto answer =
        fuzz::noThrow("decodeCheckinAnswer", [&] { return decodeCheckinAnswer(status, body); });
    if (!answer) {
      // The server did receive the scan: a bad answer must never pass for
      // an unreachable server, or the scan would be buffered and sent again.
      FUZZ_CHECK(!isConnectivityError(&answer.error()));
      FUZZ_CHECK(!answer.error().message().empty());
      FUZZ_CHECK(!first);
      continue;
    }
    // A verdict always says what kind it is, and its texts reach the screen
    // as UTF-8.
    FUZZ_CHECK(!answer->type.empty());
    for (const std::string* text :
         {&answer->type, &answer->message, &answer->name, &answer->eventTitle}) {
      FUZZ_CHECK(fuzz::validUtf8(*text));
    }
    // Only a 401 is judged by its status; any other answer by its body.
    if (status == kStatuses.front()) {
      first = answer.value();
    }
    FUZZ_CHECK(first && *first == answer.value());
  }
  // A 409 or 422 is about the scan's idempotency key unless its body is a
  // verdict of a known kind, which is then the same verdict as with a 200;
  // neither ever passes for an unreachable server.
  for (const long status : {409L, 422L}) {
    const auto keyed = decodeCheckinAnswer(status, body);
    if (keyed) {
      FUZZ_CHECK(first && *first == keyed.value());
      FUZZ_CHECK(verdictKind(keyed.value()) != VerdictKind::unexpected);
    } else {
      FUZZ_CHECK(!isConnectivityError(&keyed.error()));
      FUZZ_CHECK(!first || verdictKind(*first) == VerdictKind::unexpected);
    }
  }
  const auto denied = decodeCheckinAnswer(401, body);
  FUZZ_CHECK(!denied && denied.error().message() == "authentication failed (401)");
  FUZZ_CHECK(!isConnectivityError(&denied.error()));
}

// The first three bytes say how the rest goes on the wire: bit 0 of the
// first gzip or not, bit 1 chunked or with a length, bit 2 a 500 or a 200;
// the next two the answer's size (0: the rest as it is), the rest repeated
// to fill it. Each power of two up to 4 MiB is as likely, so most answers
// stay small and quick while every size is reached.
void checkExchange(std::string_view input) {
  static AnswerServer server;
  static const std::shared_ptr<ApiClient> client =
      newApiClient(Config{server.url(), "kiosk", "pw", false}, ClientOptions{});
  if (input.size() < 3) {
    return;
  }
  const auto flags = static_cast<unsigned char>(input[0]);
  const auto scale = static_cast<unsigned char>(input[1]);
  const auto fraction = static_cast<unsigned char>(input[2]);
  const std::string_view rest = input.substr(3);
  std::string body(rest);
  if (scale > 0) {
    const std::size_t power = std::size_t{1} << ((scale - 1u) % 23u);
    const std::size_t size = power + power * fraction / 256;
    body.reserve(size);
    // Doubling: a few appends even for a one-byte rest.
    while (!body.empty() && body.size() < size) {
      body.append(body, 0, std::min(body.size(), size - body.size()));
    }
    body.resize(std::min(body.size(), size));
  }
  const bool gzip = (flags & 1) != 0;
  const bool chunked = (flags & 2) != 0;
  const long status = (flags & 4) != 0 ? 500 : 200;
  const std::string wire = gzip ? gzipped(body) : body;
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  if (gzip) {
    answer += "Content-Encoding: gzip\r\n";
  }
  if (chunked) {
    answer += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t off = 0; off < wire.size(); off += 8192) {
      const std::string piece = wire.substr(off, 8192);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      answer += size + piece + "\r\n";
    }
    answer += "0\r\n\r\n";
  } else {
    answer += "Content-Length: " + std::to_string(wire.size()) + "\r\n\r\n" + wire;
  }
  server.answerWith(std::move(answer));

  const auto got = fuzz::noThrow("checkin", [&] { return client->checkin("1", "", ""); });
  if (body.size() > kMaxAnswer) {
    FUZZ_CHECK(!got);
    FUZZ_CHECK(got.error().message() == "reading response: answer larger than 65536 bytes");
    FUZZ_CHECK(!isConnectivityError(&got.error()));
    return;
  }
  // Within the bound the wire changes nothing: the answer is what its body
  // alone makes of it.
  const auto direct = decodeCheckinAnswer(status, body);
  FUZZ_CHECK(got.has_value() == direct.has_value());
  if (got) {
    FUZZ_CHECK(got.value() == direct.value());
  } else {
    FUZZ_CHECK(got.error().message() == direct.error().message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  checkDecoding(input);
  checkExchange(input);
  return 0;
}
