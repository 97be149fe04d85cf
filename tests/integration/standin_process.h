#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <string>

#include "clients/http_client.h"

namespace talent::testing {

// Runs the WeChat stand-in binary on a free loopback port for the lifetime of
// the object. Control calls throw std::runtime_error when the stand-in does not
// answer as expected, which fails the calling test with the reason.
class StandinProcess {
 public:
  StandinProcess() = default;
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;
  ~StandinProcess();

  // Starts the binary (WECHAT_STANDIN_BIN unless another path is given) and
  // waits for its port. Throws when it does not come up. The child is told to
  // end when the calling thread ends, so call this from a thread that lives as
  // long as the tests (SetUpTestSuite or a fixture, not a helper thread).
  void Start(const std::string& binary = WECHAT_STANDIN_BIN);
  void Stop();

  int port() const { return port_; }
  std::string base_url() const;

  void Reset() const;
  void Override(const nlohmann::json& answer) const;
  nlohmann::json Calls() const;

 private:
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body) const;

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace talent::testing
