#ifndef PLATFORM_ANSWER_TEXTS_H_
#define PLATFORM_ANSWER_TEXTS_H_

namespace platform {

// The texts a page's requests are answered with, whichever layer answers.
inline constexpr char kAnswerOk[] = "ok";
// An operation behind the request failed.
inline constexpr char kAnswerFailed[] = "Failed";
// "Nabto.SaveFile" and requests the bridge does not know are acknowledged
// with this.
inline constexpr char kAnswerAcknowledged[] = "perfetto";

}  // namespace platform

#endif  // PLATFORM_ANSWER_TEXTS_H_
