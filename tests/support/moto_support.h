// The AWS emulator for integration tests: one server per test process, started on first use on a
// free loopback port and stopped at exit; when the process ends otherwise (an abort, a crash, a
// kill), the kernel ends the emulator with it. The AWS environment variables are pointed at it, so any
// client built after moto() reaches the emulator with dummy credentials.
#pragma once

#include <string>

namespace orvik::test {

struct MotoServer {
  std::string endpoint;  // http://127.0.0.1:<port>
  int port = 0;
  int pid = 0;  // the emulator's process
};

// Starts the emulator if needed (python3 running moto.server, its TGW route search answering
// each static route's attachment; ORVIK_MOTO_PYTHON names another interpreter) and sets
// AWS_ENDPOINT_URL, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_DEFAULT_REGION and
// AWS_EC2_METADATA_DISABLED. Fails the calling test when it cannot start. Its first call must come
// from the main thread (as every test body and fixture runs).
const MotoServer& moto();

// Forgets every resource the emulator holds.
void resetMoto();

}  // namespace orvik::test
