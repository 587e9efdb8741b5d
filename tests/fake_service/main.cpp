// orvy-fake-service: the fake chat service for manual runs. Prints its address and
// serves until interrupted.
//   orvy-fake-service [--tls [--cert-out FILE]] [--serve-dir DIR]
// --serve-dir serves the files directly in DIR at /files/<name> (a release feed and its builds).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_service/answers.h"
#include "fake_service/fake_service.h"

int main(int argc, char** argv) {
  orvy::fake::Options options;
  std::string cert_out, serve_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      options.tls = true;
    } else if (std::strcmp(argv[i], "--cert-out") == 0 && i + 1 < argc) {
      cert_out = argv[++i];
    } else if (std::strcmp(argv[i], "--serve-dir") == 0 && i + 1 < argc) {
      serve_dir = argv[++i];
    } else {
      // An unknown option ends here, and so does an option whose value is missing.
      std::fprintf(stderr, "usage: %s [--tls [--cert-out FILE]] [--serve-dir DIR]\n", argv[0]);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // sigwait needs the signals blocked, and the service's thread inherits this mask, so neither
  // signal can kill the process there.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the service's thread starts

  orvy::fake::FakeService service(options);
  service.Route("GET", "/api/v1/hello", [](const orvy::fake::Request&) {
    return orvy::fake::Json(200, R"({"name":"orvy fake service","passkey_rp_id":"127.0.0.1"})");
  });
  if (!serve_dir.empty()) {
    service.Route("GET", "/files/*", [serve_dir](const orvy::fake::Request& r) {
      // "/files/app.bin" gives "app.bin".
      std::string name = r.path().substr(std::strlen("/files/"));
      orvy::fake::Response resp;
      std::ifstream in(serve_dir + "/" + name, std::ios::binary);
      // A slash or a leading dot is refused, so "..", "a/b" and hidden files get the same 404 as a
      // file that cannot be opened. The file is read anew for each request, so a replaced build is
      // served without a restart.
      if (name.empty() || name.find('/') != std::string::npos || name[0] == '.' || !in) {
        resp.status = 404;
        return resp;
      }
      resp.body.assign(std::istreambuf_iterator<char>(in), {});
      return resp;
    });
  }
  // Without --tls, --cert-out is accepted but writes nothing.
  if (!cert_out.empty() && options.tls) std::ofstream(cert_out) << service.ca_pem();
  std::printf("fake chat service on %s\n", service.url().c_str());
  std::printf("  try: curl %s%s/api/v1/hello\n", options.tls ? "--cacert FILE " : "", service.url().c_str());
  std::printf("  gateway: %s/api/v1/gateway (WebSocket)\n", service.url().c_str());
  // Piped output is buffered in blocks, so a script waiting for the address would otherwise not
  // see it while the service runs.
  std::fflush(stdout);
  int sig = 0;
  // Blocks until one of the two signals arrives; returning then destroys the service in the normal
  // way.
  sigwait(&stop, &sig);
  return 0;
}
