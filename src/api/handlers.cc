#include "api/handlers.h"

namespace mirelo::api {

void RegisterHandlers(const Server& server, HandlerMap& handlers) {
  RegisterAccountHandlers(server, handlers);
  RegisterSystemHandlers(server, handlers);
}

}  // namespace mirelo::api
