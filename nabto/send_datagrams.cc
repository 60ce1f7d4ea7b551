/*
 * Sends a batch of prepared datagrams with sendmmsg, retrying interrupted calls and skipping past
 * each message the kernel refuses.
 */
#include "nabto/send_datagrams.h"

#include <cerrno>

namespace nabto {

void SendDatagrams(int descriptor, mmsghdr* messages, size_t count) {
  size_t done = 0;
  while (done < count) {
    const int sent = sendmmsg(descriptor, messages + done,
                              static_cast<unsigned>(count - done), 0);
    if (sent < 0 && errno == EINTR)
      continue;
    // A refusal or zero count drops just the first unsent message: five messages, two sent, then
    // EAGAIN, leaves done at three.
    done += sent > 0 ? static_cast<size_t>(sent) : 1;
  }
}

}  // namespace nabto
