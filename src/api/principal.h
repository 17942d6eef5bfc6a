// The caller of a request, as the accounts service identifies it.
#ifndef MIRELO_API_PRINCIPAL_H_
#define MIRELO_API_PRINCIPAL_H_

#include "auth/principal.h"

namespace mirelo::api {

using Principal = auth::Principal;
using auth::PublicView;

}  // namespace mirelo::api

#endif  // MIRELO_API_PRINCIPAL_H_
