/*
 * Decides the page color scheme once at start-up: an explicit switch or environment value wins,
 * otherwise the desktop settings portal is asked over the session bus, otherwise light.
 * ChooseColorScheme must run before the real application object exists, so it builds a throwaway
 * one only to reach the bus, and ColorSchemeSwitch turns the answer into an engine switch.
 */
#include "browser/color_scheme.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>
#include <string>

#include "browser/command_line.h"
#include "platform/message_log.h"

namespace {

constexpr char kSwitch[] = "color-scheme";
constexpr char kVariable[] = "VARNO_COLOR_SCHEME";
// A portal that does not answer must not hold up the first window.
constexpr int kPortalDeadlineMs = 250;

std::optional<ColorScheme> PortalColorScheme() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"),
      QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"),
      QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance")
       << QStringLiteral("color-scheme");
  // A blocking call capped at the deadline; a timeout or error comes back as a non-reply message
  // and falls to the no-preference result.
  const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalDeadlineMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  // The value comes wrapped in a variant, within a variant.
  QVariant value = reply.arguments().first();
  // Unwraps every variant layer, however many, until a plain value remains.
  while (value.canConvert<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  bool number = false;
  const uint preference = value.toUInt(&number);
  if (!number || preference == 0)
    return std::nullopt;  // no preference
  // Any nonzero value other than 1, such as 2, yields kLight.
  return preference == 1 ? ColorScheme::kDark : ColorScheme::kLight;
}

}  // namespace

std::optional<ColorScheme> ParseColorScheme(std::string_view text) {
  if (text == "dark")
    return ColorScheme::kDark;
  if (text == "light")
    return ColorScheme::kLight;
  return std::nullopt;
}

ColorScheme ChooseColorScheme(const CommandLine& commandLine) {
  const std::string chosen = commandLine.GetSetting(kSwitch, kVariable);
  // An unparsable value, such as "Dark" (the comparison is case-sensitive), is logged and then
  // falls through to the portal rather than stopping start-up.
  if (!chosen.empty()) {
    if (const auto scheme = ParseColorScheme(chosen))
      return *scheme;
    platform::LogMessage(
        "Ignoring --%s=%s: the value is \"dark\" or \"light\".", kSwitch,
        chosen.c_str());
  }
  // The bus wants an application object; the real one takes the engine's
  // switches, which depend on the answer.
  int argc = 1;
  char name[] = "VARNOZuvizuv";
  char* argv[] = {name, nullptr};
  QCoreApplication probe(argc, argv);
  return PortalColorScheme().value_or(ColorScheme::kLight);
}

std::optional<std::string> ColorSchemeSwitch(ColorScheme scheme) {
  if (scheme == ColorScheme::kDark)
    return "force-dark-mode";
  return std::nullopt;
}
