// Sending one e-mail to one recipient.
#ifndef MIRELO_MAIL_SENDER_H_
#define MIRELO_MAIL_SENDER_H_

#include "ctx/context.h"
#include "encerr/result.h"
#include "mail/message.h"

namespace mirelo::mail {

// Safe to use from several threads at once.
class Sender {
 public:
  virtual ~Sender() = default;
  // Whether mail can be sent at all.
  virtual bool Configured() const = 0;
  // Succeeds once the server accepted the message. Failures are coded
  // errors whose messages hold no server text and no credentials.
  virtual Status Send(const ctx::Context& context,
                      const Message& message) const = 0;
};

}  // namespace mirelo::mail

#endif  // MIRELO_MAIL_SENDER_H_
