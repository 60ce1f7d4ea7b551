/*
 * Builds the program's own command-line text from two tables, one of switches and one of other
 * environment variables, each entry carrying English and Italian help. HelpText lays both tables
 * out in two aligned columns and fills the chosen language's sentence patterns through Fill.
 * MisspeltSwitchWarnings compares each switch given on the command line with the table by edit
 * distance to flag near misses. Smaller helpers return the no-display and bad-port messages, tell
 * from the environment whether Qt has a display, and check a debugging port's range. TextsFor
 * chooses every sentence, so another language needs its own Texts value and a help column in both
 * tables.
 */
#include "browser/program_switches.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "platform/decimal_number.h"
#include "platform/product_version.h"
#include "platform/ui_language.h"

namespace {

// The order here is the order --help prints. Each entry is name, value placeholder, English help,
// environment variable (empty for none) and Italian help. An entry with a variable also gets a row
// in the environment section and "(or VARIABLE=VALUE)" after its help.
constexpr std::array kSwitches = std::to_array<ProgramSwitch>({
    {"background-color", "NAME",
     "black, blue, green, red or white behind pages (white by default)", "",
     "black, blue, green, red o white dietro le pagine (bianco se non "
     "indicato)"},
    {"use-views", "",
     "the alternative window kind; no default background colour", "",
     "l'altro tipo di finestra; nessun colore di sfondo predefinito"},
    {"off-screen-frame-rate", "N", "frame rate of off-screen pages", "",
     "fotogrammi al secondo delle pagine fuori schermo"},
    {"transparent-painting-enabled", "", "off-screen painting: transparent", "",
     "disegno fuori schermo: trasparente"},
    {"show-update-rect", "", "off-screen painting: mark updated areas", "",
     "disegno fuori schermo: segna le zone aggiornate"},
    {"cache-path", "PATH", "accepted; the cache stays in the data folder", "",
     "accettato; la cache resta nella cartella dei dati"},
    {"multi-threaded-message-loop", "", "accepted; changes nothing here", "",
     "accettato; qui non cambia nulla"},
    {"external-message-pump", "", "accepted; changes nothing here", "",
     "accettato; qui non cambia nulla"},
    {"widevine-cdm-path", "PATH", "loads the Widevine CDM from PATH", "",
     "carica il CDM Widevine da PATH"},
    {"off-screen-rendering-enabled", "",
     "steers the engine switches the program adds", "",
     "guida le opzioni del motore che il programma aggiunge"},
    {"enable-gpu", "", "with off-screen rendering: keep the GPU", "",
     "con il disegno fuori schermo: mantiene la GPU"},
    {"disable-extensions", "",
     "with off-screen rendering: keep the engine's surfaces", "",
     "con il disegno fuori schermo: mantiene le superfici del motore"},
    {"disable-pdf-extension", "",
     "with off-screen rendering: keep the engine's surfaces", "",
     "con il disegno fuori schermo: mantiene le superfici del motore"},
    {"request-context-per-browser", "",
     "a profile of its own for every window (cache below cache-path)", "",
     "un profilo proprio per ogni finestra (cache sotto cache-path)"},
    {"request-context-shared-cache", "",
     "per-window profiles share the cache-path cache", "",
     "i profili delle finestre condividono la cache di cache-path"},
    {"mouse-cursor-change-disabled", "", "keep the arrow cursor", "",
     "mantiene il cursore a freccia"},
    {"hide-frame", "", "no frame on the use-views windows", "",
     "nessuna cornice sulle finestre di use-views"},
    {"discovery-targets", "HOST:PORT,...",
     "also look for devices at these addresses", "VARNO_DISCOVERY_TARGETS",
     "cerca i dispositivi anche a questi indirizzi"},
    {"discovery-broadcast", "off",
     "look for devices only on 127.0.0.1 and the discovery targets",
     "VARNO_DISCOVERY_BROADCAST",
     "cerca i dispositivi solo su 127.0.0.1 e sui discovery-targets"},
    {"device-keys", "FILE",
     "the devices' preshared keys (else device_keys in the data folder's "
     "nabto)",
     "VARNO_DEVICE_KEYS",
     "le chiavi precondivise dei dispositivi (altrimenti device_keys nella "
     "cartella nabto dei dati)"},
    {"update-server-url", "URL", "the update server's base address",
     "VARNO_UPDATE_SERVER_URL",
     "l'indirizzo di base del server degli aggiornamenti"},
    {"update-ca-file", "FILE",
     "also trust this CA certificate for the update server",
     "VARNO_UPDATE_CA_FILE",
     "considera affidabile anche questo certificato CA per il server degli "
     "aggiornamenti"},
    {"update-public-key", "FILE",
     "use server lists only when signed by this Ed25519 key (PEM)",
     "VARNO_UPDATE_PUBLIC_KEY",
     "usa gli elenchi del server solo se firmati con questa chiave Ed25519 "
     "(PEM)"},
    {"color-scheme", "dark|light",
     "the pages' light or dark look (else the desktop's preference)",
     "VARNO_COLOR_SCHEME",
     "l'aspetto chiaro o scuro delle pagine (altrimenti quello del desktop)"},
    {"ui-language", "en|it",
     "the language of this text and of the pages (else LANGUAGE, LC_ALL, "
     "LC_MESSAGES, LANG)",
     "VARNO_UI_LANGUAGE",
     "la lingua di questo testo e delle pagine (altrimenti LANGUAGE, LC_ALL, "
     "LC_MESSAGES, LANG)"},
    {"remote-debugging-port", "N",
     "pages inspectable from a Chromium browser at 127.0.0.1:N", "",
     "pagine ispezionabili da un browser Chromium su 127.0.0.1:N"},
    {"devtools", "", "F12 opens the developer tools of a window's page", "",
     "F12 apre gli strumenti per sviluppatori della pagina di una finestra"},
    {"help", "", "print this text and exit", "", "mostra questo testo ed esce"},
    {"version", "", "print the version and exit", "",
     "mostra la versione ed esce"},
});

// The environment the program reads besides the switches' own variables.
struct Variable {
  std::string_view name;
  std::string_view help;
  std::string_view helpIt;
};
// The count is spelled out. Fewer initializers would leave empty entries at the end, and those
// print as blank rows. More initializers fail to compile.
constexpr std::array<Variable, 9> kOtherVariables{{
    {"XDG_DATA_HOME", "where data folders are made (else HOME/.local/share)",
     "dove nascono le cartelle dei dati (altrimenti HOME/.local/share)"},
    {"XDG_STATE_HOME", "where the message log is kept (else HOME/.local/state)",
     "dove si tiene il registro dei messaggi (altrimenti HOME/.local/state)"},
    {"HOME", "the user's home folder", "la cartella personale dell'utente"},
    {"LANGUAGE", "the languages wanted, in order (as for gettext)",
     "le lingue volute, in ordine (come per gettext)"},
    {"LC_ALL, LC_MESSAGES, LANG", "the locale, when LANGUAGE is not set",
     "la lingua locale, quando LANGUAGE non è impostata"},
    {"DISPLAY", "the X display to open windows on",
     "il display X su cui aprire le finestre"},
    {"WAYLAND_DISPLAY", "the Wayland display to open windows on",
     "il display Wayland su cui aprire le finestre"},
    {"QT_QPA_PLATFORM", "the Qt platform plugin (xcb, wayland, offscreen)",
     "il plugin di piattaforma Qt (xcb, wayland, offscreen)"},
    {"QT_LOGGING_RULES",
     "Qt's log categories (the engine's settings are "
     "silent unless asked for)",
     "le categorie di log di Qt (le impostazioni del motore tacciono se non "
     "richieste)"},
}};

// The program's own lines before any window, whole sentences per language;
// {name} marks what is filled in.
struct Texts {
  // kEnglish and kItalian fill these fields by aggregate initialization, so both must list their
  // sentences in exactly this order.
  std::string_view usage;
  std::string_view otherSwitches;
  std::string_view dataFolder;
  std::string_view noDataFolder;
  std::string_view environment;
  std::string_view sameAs;
  std::string_view orVariable;
  std::string_view misspelt;
  std::string_view noDisplay;
  std::string_view badPort;
};

// The usage text ends with the "Switches:" heading and a newline, so the switch rows follow
// directly.
constexpr Texts kEnglish{
    "Usage: {program} [--switch[=value] ...]\n\n"
    "Shows the device user interface kept in the data folder.\n\n"
    "Switches:\n",
    "Other switches are handed to the browser engine unchanged.",
    "Data folder: {folder}",
    "none (neither XDG_DATA_HOME nor HOME is an absolute path)",
    "Environment (a switch wins over its variable):",
    "as {switch}",
    "{help} (or {setting})",
    "warning: unknown switch --{name} (handed to the browser engine); did "
    "you mean --{guess}?",
    "no display to open a window on: neither DISPLAY nor WAYLAND_DISPLAY is "
    "set (start it in a desktop session, or choose a platform with "
    "QT_QPA_PLATFORM)",
    "warning: --remote-debugging-port wants a port number from 1 to 65535",
};

constexpr Texts kItalian{
    "Uso: {program} [--opzione[=valore] ...]\n\n"
    "Mostra l'interfaccia dei dispositivi tenuta nella cartella dei dati.\n\n"
    "Opzioni:\n",
    "Le altre opzioni passano invariate al motore del browser.",
    "Cartella dei dati: {folder}",
    "nessuna (né XDG_DATA_HOME né HOME sono un percorso assoluto)",
    "Ambiente (un'opzione prevale sulla sua variabile):",
    "come {switch}",
    "{help} (o {setting})",
    "attenzione: opzione sconosciuta --{name} (passata al motore del "
    "browser); forse intendevi --{guess}?",
    "nessun display su cui aprire una finestra: né DISPLAY né "
    "WAYLAND_DISPLAY sono impostate (avvialo in una sessione desktop, o "
    "scegli una piattaforma con QT_QPA_PLATFORM)",
    "attenzione: --remote-debugging-port vuole un numero di porta da 1 a "
    "65535",
};

// Any language other than Italian falls back to English.
const Texts& TextsFor(platform::UiLanguage language) {
  return language == platform::UiLanguage::kItalian ? kItalian : kEnglish;
}

// `pattern` with each {key} replaced by its value.
std::string Fill(
    std::string_view pattern,
    std::initializer_list<std::pair<std::string_view, std::string_view>>
        values) {
  // Keys are handled in the order given, and only the first occurrence of each is replaced. A key
  // absent from the pattern is skipped. Later keys are searched in the text already filled, so a
  // value containing a later {key} would be filled too. Example: Fill("as {switch}", {{"switch",
  // "--devtools"}}) gives "as --devtools".
  std::string text(pattern);
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + std::string(key) + "}";
    const size_t at = text.find(mark);
    if (at != std::string::npos)
      text.replace(at, mark.size(), value);
  }
  return text;
}

// Example: {"cache-path", "PATH"} gives "--cache-path=PATH", 17 characters. A switch with no
// placeholder, such as devtools, gives just "--devtools".
std::string Flag(const ProgramSwitch& programSwitch) {
  std::string flag = "--";
  flag += programSwitch.name;
  if (!programSwitch.value.empty()) {
    flag += '=';
    flag += programSwitch.value;
  }
  return flag;
}

// "VARIABLE=VALUE" for a switch that an environment variable can stand for.
std::string Setting(const ProgramSwitch& programSwitch) {
  // Callers only use this for switches whose variable is not empty; otherwise the result would
  // start with '='. Example: the color-scheme entry gives "VARNO_COLOR_SCHEME=dark|light".
  std::string setting(programSwitch.variable);
  setting += '=';
  setting += programSwitch.value;
  return setting;
}

void AppendColumns(std::string& text,
                   std::string_view left,
                   size_t width,
                   std::string_view right) {
  text += "  ";
  text += left;
  // Pads `left` out to `width` and then adds a two-space gap. std::min caps the subtraction, so an
  // entry wider than `width` still gets two spaces and the unsigned arithmetic never wraps.
  // Example: width 17 and "--help" (6 characters) give 13 spaces, so the right column starts 21
  // characters in.
  text.append(width + 2 - std::min(width, left.size()), ' ');
  text += right;
  text += '\n';
}

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const ProgramSwitch> ProgramSwitches() {
  return kSwitches;
}

// Keeps a single row of the usual dynamic-programming table: after outer step i, row[j] is the
// distance between the first i characters of `a` and the first j of `b`. With an empty string the
// result is the other string's length. Example: "devtool" against "devtools" gives 1, one
// insertion.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` carries the previous row's value at j-1 before the in-place update overwrites it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The three candidates are deleting from `a` (above plus one), inserting (left plus one),
      // and keeping or substituting a character (diagonal plus zero or one).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> MisspeltSwitchWarnings(const CommandLine& commandLine,
                                                platform::UiLanguage language) {
  std::vector<std::string> warnings;
  for (const std::string& argument : commandLine.SwitchArguments()) {
    // Skips the first two characters and stops before any '='. With no '=', find returns npos and
    // the count becomes huge, so the rest of the argument is taken. Example: "--devtool=1" gives
    // "devtool".
    const std::string name = argument.substr(2, argument.find('=') - 2);
    if (name == "h")
      continue;
    const ProgramSwitch* closest = nullptr;
    // Starting at 3 keeps only distances 0, 1 and 2. The strict comparison keeps the earliest
    // table entry among ties, and an exact match (0) cannot be beaten later.
    size_t best = 3;
    for (const ProgramSwitch& programSwitch : kSwitches) {
      const size_t distance = EditDistance(name, programSwitch.name);
      if (distance < best) {
        best = distance;
        closest = &programSwitch;
      }
    }
    // Distance 0 is ours; anything further is the engine's business.
    if (closest && best > 0) {
      // Example: "--devtool" finds devtools at distance 1 and yields the misspelling warning with
      // name "devtool" and guess "devtools", in the requested language.
      warnings.push_back(Fill(TextsFor(language).misspelt,
                              {{"name", name}, {"guess", closest->name}}));
    }
  }
  return warnings;
}

std::string HelpText(std::string_view programName,
                     std::string_view dataFolder,
                     platform::UiLanguage language) {
  const Texts& texts = TextsFor(language);
  const bool italian = language == platform::UiLanguage::kItalian;
  std::string text = Fill(texts.usage, {{"program", programName}});
  // The widest flag sets the first column's width, so every help text starts in the same column.
  size_t width = 0;
  for (const ProgramSwitch& programSwitch : kSwitches)
    width = std::max(width, Flag(programSwitch).size());
  for (const ProgramSwitch& programSwitch : kSwitches) {
    std::string help(italian ? programSwitch.helpIt : programSwitch.help);
    // Switches that an environment variable can stand for get "(or VARIABLE=VALUE)" appended
    // through the orVariable pattern.
    if (!programSwitch.variable.empty()) {
      help = Fill(texts.orVariable,
                  {{"help", help}, {"setting", Setting(programSwitch)}});
    }
    AppendColumns(text, Flag(programSwitch), width, help);
  }
  text += "\n";
  text += texts.otherSwitches;
  text += "\n\n";
  // An empty data folder prints the noDataFolder sentence in place of a path.
  text +=
      Fill(texts.dataFolder,
           {{"folder", dataFolder.empty() ? texts.noDataFolder : dataFolder}});
  text += "\n\n";
  text += texts.environment;
  text += "\n";
  // The environment section computes its own width from both the switch settings and the other
  // variables' names, so both groups share one column layout.
  width = 0;
  for (const ProgramSwitch& programSwitch : kSwitches) {
    if (!programSwitch.variable.empty())
      width = std::max(width, Setting(programSwitch).size());
  }
  for (const Variable& variable : kOtherVariables)
    width = std::max(width, variable.name.size());
  // Switch variables come first, in switch-table order, followed by the other variables.
  for (const ProgramSwitch& programSwitch : kSwitches) {
    if (!programSwitch.variable.empty())
      AppendColumns(text, Setting(programSwitch), width,
                    Fill(texts.sameAs, {{"switch", Flag(programSwitch)}}));
  }
  for (const Variable& variable : kOtherVariables)
    AppendColumns(text, variable.name, width,
                  italian ? variable.helpIt : variable.help);
  return text;
}

std::string NoDisplayText(platform::UiLanguage language) {
  return std::string(TextsFor(language).noDisplay);
}

std::string BadDebuggingPortText(platform::UiLanguage language) {
  return std::string(TextsFor(language).badPort);
}

// The product name, a space, the version and a trailing newline.
std::string VersionText(std::string_view version) {
  return std::string(platform::kProductName) + " " + std::string(version) +
         "\n";
}

bool HasDisplay(const char* display,
                const char* waylandDisplay,
                const char* qpaPlatform) {
  // A null pointer and an empty string both count as unset. A non-empty QT_QPA_PLATFORM counts as
  // a display whatever its value.
  for (const char* value : {display, waylandDisplay, qpaPlatform}) {
    if (value && value[0])
      return true;
  }
  return false;
}

bool HasDisplay() {
  return HasDisplay(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                    std::getenv("QT_QPA_PLATFORM"));
}

std::optional<int> RemoteDebuggingPort(std::string_view value) {
  // The bounds 1 and 65535 go to ParseDecimal, and whatever it rejects comes back as nothing, so 0
  // is refused. An accepted value fits in int.
  const auto port = platform::ParseDecimal(value, 1, 65535);
  if (!port)
    return std::nullopt;
  return static_cast<int>(*port);
}
