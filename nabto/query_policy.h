#ifndef NABTO_QUERY_POLICY_H_
#define NABTO_QUERY_POLICY_H_

#include "nabto/nabto_client_api.h"

namespace nabto {

// nabtoRpcInvoke: how a query reaches its device. Connectionless unless the
// device has a key or answers only inside a connection; an unanswered
// connectionless query is asked again inside a connection, and a device
// that answers there is asked there until it is looked up again.
nabto_status_t Invoke(nabto_handle_t handle,
                      const char* address,
                      char** jsonResponse);

}  // namespace nabto

#endif  // NABTO_QUERY_POLICY_H_
