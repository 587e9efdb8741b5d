// The independent check of our DTLS client: OpenSSL's own s_server, a program that
// shares none of our code above the library, negotiates DTLS-SRTP with it on 127.0.0.1
// and prints the keying material it exports; ours must be the same bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "rtc/dtls_transport.h"
#include "rtc/loopback.h"

extern char** environ;

namespace orvy::rtc {
namespace {

using namespace test;
using namespace std::chrono_literals;

// A child process with its standard input held open (s_server ends at end of input)
// and its standard output read line by line.
class Child {
 public:
  // If either pipe fails, pid_ stays -1 and running() is false, which the test checks before
  // reading anything. Standard error is sent into the same pipe as standard output, so the
  // server's error messages also reach seen().
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The child must not keep the parent's ends: holding the write end of its own input, it would
    // never see end of input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    // The pointers borrow from argv's strings, which live through the spawn call; the null entry
    // after them marks the end of the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. If it kept out[1], read() would never report end of file
    // after the child exits, and LineWith would wait out its whole limit.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // The signal goes first, then waitpid blocks until the child is gone, so no zombie is left and
  // the port is released before the next test.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }
  bool running() const { return pid_ > 0; }

  // The next line that contains `needle`, read within the limit; everything read is kept.
  std::optional<std::string> LineWith(const std::string& needle, std::chrono::milliseconds limit = kPatience) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      // Complete lines are taken from the buffer before any new read. A matched line is consumed,
      // so the next call searches only what follows it; skipped lines can still be found through
      // seen(). A partial line stays in buffer_ until its newline arrives.
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen_ += line + "\n";
        if (line.find(needle) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      // End of file means the child closed its output, usually by exiting, so the search ends at
      // once instead of running to the limit.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_, seen_;
};

// Returns what the command prints and drops its exit status, so callers judge success by the
// output or by the files made. It is empty if the command can't be started.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// A plain connected UDP socket on the loop: the datagram link under DTLS here.
class UdpLink {
 public:
  UdpLink(GlibLoop& loop, int port) : loop_(loop) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket fixes its peer: send needs no address and recv sees only datagrams
    // from the server's port.
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Readable reads until nothing is left; on a blocking socket its last recv would stall the
    // loop thread.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~UdpLink() {
    // The source is removed on the loop's own thread, and RunSync waits for that, so no Readable
    // call can be running or start later with a dangling self when the descriptor closes.
    loop_.RunSync([this] {
      if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
      }
    });
    close(fd_);
  }
  // A failed send is treated as a lost packet, which the DTLS handshake covers by retransmitting.
  void Send(std::span<const uint8_t> d) { (void)send(fd_, d.data(), d.size(), 0); }
  // The handler is stored before the source is attached, because Readable may fire on the loop
  // thread immediately afterwards. There is room for one source, so call this once per link.
  void Receive(std::function<void(std::span<const uint8_t>)> fn) {
    on_datagram_ = std::move(fn);
    loop_.RunSync([this] {
      source_ = g_unix_fd_source_new(fd_, G_IO_IN);
      g_source_set_callback(source_, G_SOURCE_FUNC(Readable), this, nullptr);
      g_source_attach(source_, loop_.context());
    });
  }

 private:
  static gboolean Readable(gint fd, GIOCondition, gpointer self) {
    uint8_t buf[2048];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
      static_cast<UdpLink*>(self)->on_datagram_({buf, static_cast<size_t>(n)});
    }
    return G_SOURCE_CONTINUE;
  }

  GlibLoop& loop_;
  int fd_ = -1;
  GSource* source_ = nullptr;
  std::function<void(std::span<const uint8_t>)> on_datagram_;
};

// Each parameter gets a fresh key and self-signed certificate in a directory named after the
// process id, so test processes running at the same time don't share files.
class OpensslServerTest : public ::testing::TestWithParam<SrtpProfile> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvy-dtls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // With -nodes the key is stored unencrypted, so s_server can load it without asking for a
    // passphrase.
    std::string made = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=server"
                           " -keyout " + (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() +
                           " 2>&1");
    ASSERT_TRUE(std::filesystem::exists(dir_ / "cert.pem")) << made;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_P(OpensslServerTest, ExportsTheSameKeyingMaterial) {
  SrtpProfile profile = GetParam();
  // The server's fingerprint as openssl itself computes it.
  std::string print = Shell("openssl x509 -noout -fingerprint -sha256 -in " + (dir_ / "cert.pem").string());
  // openssl prints a label, an equals sign and then the colon-separated hex digest; only the part
  // after the sign is parsed.
  auto eq = print.find('=');
  ASSERT_NE(eq, std::string::npos) << print;
  auto digest = ParseFingerprint(TrimSpace(print.substr(eq + 1)));
  ASSERT_TRUE(digest.ok()) << print;

  // Output to a pipe is normally block buffered, so stdbuf -oL makes each line appear as it is
  // printed; otherwise the wait for ACCEPT could hang. Port 0 lets the system choose a free port.
  Child server({"stdbuf", "-oL", "openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:0",
                "-cert", (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string(),
                "-verify", "1",  // asks for our certificate, takes it whatever it is
                "-use_srtp", std::string(SrtpProfileName(profile)),
                "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
  ASSERT_TRUE(server.running());
  auto accept = server.LineWith("ACCEPT");
  ASSERT_TRUE(accept) << server.seen();
  int port = std::atoi(accept->substr(accept->rfind(':') + 1).c_str());
  ASSERT_GT(port, 0) << *accept;

  auto loop = GlibLoop::Start("dtls-interop");
  UdpLink link(*loop, port);
  Recorder<DtlsKeys> keys;
  Recorder<DtlsState> states;
  // The handlers refer to link, keys and states, which are declared earlier and so destroyed after
  // this handle.
  auto dtls = DtlsTransport::Create(
      loop, DtlsTransport::Handlers{
                .send = [&](std::span<const uint8_t> d) { link.Send(d); },
                .on_keys =
                    [&](const DtlsKeys& k) {
                      keys.Add(k);
                      return Ok();
                    },
                .on_state = [&](DtlsState s, const std::optional<Error>&) { states.Add(s); },
            });
  ASSERT_TRUE(dtls.ok());
  // The link's thread may still deliver a datagram (a retransmission, the server's
  // close_notify) while this test lets go of the transport: the callback holds it weakly.
  link.Receive([weak = std::weak_ptr<DtlsTransport>(*dtls)](std::span<const uint8_t> d) {
    if (auto dtls = weak.lock()) dtls->HandleDatagram(d);
  });
  ASSERT_TRUE((*dtls)->Start(DtlsRole::client, Fingerprint{"sha-256", *digest}).ok());
  // Waiting for failure as well ends a broken handshake at once rather than after the full
  // patience; the next line then tells the two apart.
  ASSERT_TRUE(WaitUntil([&] { return states.Contains(DtlsState::connected) || states.Contains(DtlsState::failed); }));
  ASSERT_EQ((*dtls)->state(), DtlsState::connected) << server.seen();
  // Checked without another wait, so the keys must have been handed over before the connected
  // state was reported.
  ASSERT_EQ(keys.Size(), 1u);
  const DtlsKeys ours_keys = keys.Items()[0];
  EXPECT_EQ(ours_keys.profile, profile);

  auto material = server.LineWith("Keying material:");
  ASSERT_TRUE(material) << server.seen();
  std::string theirs(TrimSpace(material->substr(material->find(':') + 1)));
  std::string ours;
  // Two uppercase digits per byte, as s_server prints them: 0x0a becomes "0A".
  for (uint8_t b : ours_keys.material) ours += Sprintf("%02X", b);
  EXPECT_EQ(ours, theirs);
  // The 60 bytes asked of the server are two 16-byte keys and two 14-byte salts, one of each per
  // direction, hence 120 hex digits. Both profiles use these sizes.
  EXPECT_EQ(ours.size(), 120u);
  // s_server reports the profile before the material.
  EXPECT_NE(server.seen().find("SRTP Extension negotiated, profile=" + std::string(SrtpProfileName(profile))),
            std::string::npos)
      << server.seen();
  (*dtls)->Close();
}

INSTANTIATE_TEST_SUITE_P(Profiles, OpensslServerTest,
                         ::testing::Values(SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aes128_cm_sha1_32),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // profiles get short names here.
                           return info.param == SrtpProfile::aes128_cm_sha1_80 ? std::string("SHA1_80")
                                                                               : std::string("SHA1_32");
                         });

}  // namespace
}  // namespace orvy::rtc
