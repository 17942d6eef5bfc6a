// The interactive questions: a Prompter over the terminal and Collect, which
// builds the Answers from the replies. A refused reply ends the run; no
// question is asked twice.
#ifndef MIRELO_SETUP_PROMPT_H_
#define MIRELO_SETUP_PROMPT_H_

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "encerr/result.h"
#include "setup/answers.h"
#include "setup/detect.h"

namespace mirelo::setup {

class Prompter {
 public:
  virtual ~Prompter() = default;
  // On a read error with nothing typed, the default comes back with the
  // error (the Result then carries only the error).
  virtual Result<bool> Confirm(const std::string& label, bool fallback) = 0;
  virtual Result<std::string> Line(const std::string& label,
                                   const std::string& fallback) = 0;
  virtual void Print(std::string_view text) = 0;
  virtual Result<std::string> Secret(const std::string& label) = 0;
};

// Reads replies from a file descriptor through one buffer, so replies piped
// in one per line are taken in order. Secrets are read without echo when the
// descriptor is a terminal; the echo comes back before SIGINT or SIGTERM
// ends the process during such a read.
class IOPrompter : public Prompter {
 public:
  IOPrompter(int in_fd, std::ostream& out);

  Result<bool> Confirm(const std::string& label, bool fallback) override;
  Result<std::string> Line(const std::string& label,
                           const std::string& fallback) override;
  void Print(std::string_view text) override;
  Result<std::string> Secret(const std::string& label) override;

  // Replaces the terminal handling of Secret when set.
  std::function<Result<std::string>(const std::string& label)> secret_reader;

 private:
  // The next line without its line feed; fails at the end of input when
  // nothing was read.
  Result<std::string> ReadLine();

  int in_fd_;
  std::ostream& out_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
};

Result<Answers> Collect(Prompter& p, const State& state, const Answers& preset);
Result<SMTPConfig> CollectSMTP(Prompter& p);
Result<GoogleConfig> CollectGoogle(Prompter& p, const std::string& hostname);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_PROMPT_H_
