#ifndef NABTO_SEND_DATAGRAMS_H_
#define NABTO_SEND_DATAGRAMS_H_

#include <sys/socket.h>

#include <cstddef>

namespace nabto {

// Sends `count` prepared datagrams on `descriptor` in as few system calls as
// the kernel takes. One the kernel refuses (a full send queue) is lost, as
// it would be on a network, and the rest are still tried.
void SendDatagrams(int descriptor, mmsghdr* messages, size_t count);

}  // namespace nabto

#endif  // NABTO_SEND_DATAGRAMS_H_
