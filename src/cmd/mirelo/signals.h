// SIGINT and SIGTERM as the end of a server run.
#ifndef MIRELO_CMD_MIRELO_SIGNALS_H_
#define MIRELO_CMD_MIRELO_SIGNALS_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "encerr/result.h"

namespace mirelo::cmd {

// While an instance lives, SIGINT and SIGTERM no longer end the process:
// they request a stop on token() instead. Before it exists (and after it is
// destroyed) the two signals have their previous effect. Only one instance
// may exist at a time. The signal mask is left alone, so child processes
// start with the usual signal handling.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Stop is requested when a signal arrives; background tasks watch it.
  std::stop_token token() const { return stop_.get_token(); }
  // The signal received, 0 while none has arrived.
  int signal() const;

  // The serving task reports the listener's result here. Never blocks;
  // only the first report is kept.
  void ServerEnded(Status result);

  // Waits for whichever comes first: a signal (nullopt) or the listener's
  // result.
  std::optional<Status> Wait();

 private:
  void Watch();

  int pipe_[2] = {-1, -1};
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int signal_ = 0;                       // guarded by mu_
  std::optional<Status> server_result_;  // guarded by mu_
  std::thread watcher_;
};

}  // namespace mirelo::cmd

#endif  // MIRELO_CMD_MIRELO_SIGNALS_H_
