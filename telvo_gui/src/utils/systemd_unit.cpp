// Reading what "status" and "cat" print into a Unit record, and the record's debug rendering.
#include "utils/systemd.hpp"

#include "telvo_protocol/common/enum_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace telvo_gui::utils::systemd {
using telvo_protocol::make_unexpected;
using Kind = IoError::Kind;

namespace {

// Comparing plain chars keeps the bytes of multi-byte characters out of std::isspace, whose
// behavior is undefined for negative values; such bytes simply count as no space.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// The result is a view into the caller's buffer, as with every helper here that returns views, so
// that buffer must outlive it. Text of spaces alone gives an empty view.
std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Lines at line feeds, a carriage return before a line feed dropped; no empty last line after a
// closing line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    // With no line feed left, lf is npos and substr takes all the rest as the last line. That line
    // keeps a closing carriage return: "a\r\nb\r" gives "a" and "b\r".
    std::string_view line = text.substr(0, lf);
    if (lf == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(lf + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

// Runs of spaces count as one separator and no word is ever empty. After trim_start the first
// character is no space, so end is at least 1 and each round shortens the text.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    text = trim_start(text);
    if (text.empty()) return words;
    std::size_t end = 0;
    while (end < text.size() && !is_space(text[end])) ++end;
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// Unlike words_of, this keeps empty parts: "a;;b" gives "a", "" and "b", and empty text gives one
// empty part. The result therefore has at least one element, and callers may read index 0 without
// a check.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

struct TypeName {
  std::string_view suffix;
  Type type;
};
// Suffixes are matched whole and case-sensitively against what follows the last dot of the unit
// name. A suffix missing here, such as "swap", leaves the record's utype as it was.
constexpr std::array<TypeName, 9> kTypes = {{
    {"automount", Type::AutoMount},
    {"mount", Type::Mount},
    {"service", Type::Service},
    {"scope", Type::Scope},
    {"socket", Type::Socket},
    {"slice", Type::Slice},
    {"timer", Type::Timer},
    {"path", Type::Path},
    {"target", Type::Target},
}};

struct AutoStartName {
  std::string_view text;
  AutoStartStatus status;
};
constexpr std::array<AutoStartName, 7> kAutoStart = {{
    {"static", AutoStartStatus::Static},
    {"enabled", AutoStartStatus::Enabled},
    {"enabled-runtime", AutoStartStatus::EnabledRuntime},
    {"disabled", AutoStartStatus::Disabled},
    {"generated", AutoStartStatus::Generated},
    {"indirect", AutoStartStatus::Indirect},
    {"transient", AutoStartStatus::Transient},
}};

// Compares the whole word, so "enabled-runtime" is not mistaken for "enabled". A word outside the
// table, such as "alias", reads as Disabled.
AutoStartStatus auto_start_of(std::string_view text) {
  for (const auto& entry : kAutoStart)
    if (entry.text == text) return entry.status;
  return AutoStartStatus::Disabled;
}

// The first "status" line after the state mark: "telvo_gui.service - Telvo Gui".
Result<void> read_title(std::string_view line, Unit& unit) {
  // The mark is "●" or "○" (three bytes) or "×" and a space; a cut inside a character only
  // costs the name's first bytes, never a read out of bounds.
  line.remove_prefix(std::min<std::size_t>(3, line.size()));
  // With the mark gone, "telvo_gui.service - Telvo Gui" splits into "telvo_gui.service", "-",
  // "Telvo" and "Gui". A line with nothing after the mark is the one case refused here.
  const std::vector<std::string_view> words = words_of(line);
  if (words.empty()) return make_unexpected(IoError::custom(Kind::InvalidData, "no unit name in systemctl status"));
  const std::string_view full_name = trim(words[0]);
  // The description is set only when a lone "-" follows the name. It is rebuilt from words, so
  // runs of spaces inside it shrink to one.
  if (words.size() >= 2 && words[1] == "-") {
    std::string description;
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (i > 2) description += ' ';
      description.append(words[i]);
    }
    unit.description = std::move(description);
  }
  // The last dot counts: "a.b.service" gives the name "a.b" and the suffix "service". Without a
  // dot, rfind returns npos, substr keeps the whole text as the name, and utype is not touched.
  const std::size_t dot = full_name.rfind('.');
  unit.name = std::string(full_name.substr(0, dot));
  if (dot != std::string_view::npos) {
    const std::string_view suffix = full_name.substr(dot + 1);
    for (const auto& entry : kTypes)
      if (entry.suffix == suffix) unit.utype = entry.type;
  }
  return {};
}

// "loaded (/etc/systemd/system/telvo_gui.service; enabled; preset: enabled)" or "masked (...)".
void read_loaded(std::string_view rest, Unit& unit) {
  // A masked unit returns before script, auto_start and preset are read, so those keep their
  // initial values.
  if (rest.starts_with("masked")) {
    unit.state = State::Masked;
    return;
  }
  if (!rest.starts_with("loaded ")) return;
  // First opening and last closing parenthesis, so a path holding parentheses of its own stays
  // whole. The check on their order matters: with close before open, the length close - open - 1
  // would wrap around.
  const std::size_t open = rest.find('(');
  const std::size_t close = rest.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  const std::vector<std::string_view> fields = split(rest.substr(open + 1, close - open - 1), ';');
  unit.state = State::Loaded;
  // For the line above, the fields are the path, " enabled" and " preset: enabled", hence the
  // trimming. The later two are optional, and each is read only if present.
  unit.script = std::string(trim(fields[0]));
  if (fields.size() >= 2) unit.auto_start = auto_start_of(trim(fields[1]));
  // Testing the end of the field passes over whatever label stands before the value. "preset:
  // disabled" gives false, since "disabled" does not end in "enabled".
  if (fields.size() >= 3) unit.preset = trim(fields[2]).ends_with("enabled");
}

// "787 (telvo_gui)": the number, and the name without its parentheses.
void read_pid(std::string_view rest, Unit& unit) {
  // Without a space there is no process part, and both pid and process stay as they were.
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return;
  const std::string_view number = rest.substr(0, space);
  std::uint64_t pid = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), pid);
  // The number counts only if from_chars consumed every character: "787" gives 787, while "78x",
  // an empty number or one too large for 64 bits gives 0. The field is then set to 0, not left
  // unset.
  unit.pid = ec == std::errc() && end == number.data() + number.size() ? pid : 0;
  std::string process;
  for (const char c : rest.substr(space + 1))
    if (c != '(' && c != ')') process += c;
  unit.process = std::move(process);
}

// Text that Doc::from_str refuses is dropped without an error, which lets read_status offer it any
// line. The list is created with the first accepted entry, so a unit without docs keeps an unset
// list, not an empty one.
void append_doc(std::string_view text, Unit& unit) {
  auto doc = Doc::from_str(text);
  if (!doc) return;
  if (!unit.docs) unit.docs.emplace();
  unit.docs->push_back(std::move(*doc));
}

// What each line of "status" gives, by its beginning; a null handler passes the line over.
using Take = void (*)(std::string_view rest, Unit& unit);
constexpr std::string_view kDocsPrefix = "Docs: ";
// No prefix here begins another, so the order of rows does not affect the match. Rows with a null
// handler still matter: they mark the line as taken, which keeps it away from the docs parser in
// read_status. A new row also needs the array size raised.
constexpr std::array<std::pair<std::string_view, Take>, 13> kStatusRows = {{
    {"Loaded: ", read_loaded},
    {"Transient: ", [](std::string_view rest, Unit& unit) { unit.transient = rest == "yes"; }},
    {"Active: ", nullptr},
    {kDocsPrefix, append_doc},
    {"What: ", [](std::string_view rest, Unit& unit) { unit.mounted = std::string(rest); }},
    {"Where: ", [](std::string_view rest, Unit& unit) { unit.mountpoint = std::string(rest); }},
    {"Main PID: ", read_pid},
    {"Cntrl PID: ", read_pid},
    {"Process: ", nullptr},
    {"CGroup: ", nullptr},
    {"Tasks: ", nullptr},
    {"Memory: ", [](std::string_view rest, Unit& unit) { unit.memory = std::string(trim(rest)); }},
    {"CPU: ", [](std::string_view rest, Unit& unit) { unit.cpu = std::string(trim(rest)); }},
}};

void read_status(const std::vector<std::string_view>& lines, Unit& unit) {
  bool in_docs = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim_start(lines[i]);
    bool taken = false;
    for (const auto& [prefix, take] : kStatusRows) {
      if (!line.starts_with(prefix)) continue;
      taken = true;
      // Once set, this stays set for the rest of the output; nothing marks the end of the docs, so
      // each later line that matches no row is tried as one.
      in_docs = in_docs || prefix == kDocsPrefix;
      if (take != nullptr) take(line.substr(prefix.size()), unit);
      break;
    }
    // The further "Docs:" entries stand alone on their lines; the journal lines that follow
    // are no doc descriptors, and the parser refuses them.
    if (!taken && in_docs) append_doc(line, unit);
  }
}

// Matches keys by exact text and ignores section headers, so an indented or commented-out key is
// passed over. Member pointers in the two tables tie each key to its field, so supporting another
// key of either sort takes one row and a larger array size.
void read_cat(std::string_view text, Unit& unit) {
  using List = std::optional<std::vector<std::string>> Unit::*;
  using Value = std::optional<std::string> Unit::*;
  static constexpr std::array<std::pair<std::string_view, List>, 5> kLists = {{
      {"Wants", &Unit::wants},
      {"WantedBy", &Unit::wanted_by},
      {"Also", &Unit::also},
      {"Before", &Unit::before},
      {"After", &Unit::after},
  }};
  static constexpr std::array<std::pair<std::string_view, Value>, 4> kValues = {{
      {"ExecStart", &Unit::exec_start},
      {"ExecReload", &Unit::exec_reload},
      {"Restart", &Unit::restart_policy},
      {"KillMode", &Unit::kill_mode},
  }};
  for (const std::string_view line : lines_of(text)) {
    // Only the first "=" divides the line: "ExecStart=/bin/x --a=b" gives the key "ExecStart" and
    // the value "/bin/x --a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    for (const auto& [name, member] : kLists) {
      if (name != key) continue;
      auto& list = unit.*member;
      if (!list) list.emplace();
      // Each line adds its whole value as one entry: "After=a.target b.target" appends a single
      // string, and a second "After=" line appends another.
      list->emplace_back(value);
    }
    // For single values the last line wins, so a setting repeated further down in the output
    // replaces the earlier one, even with an empty value.
    for (const auto& [name, member] : kValues)
      if (name == key) unit.*member = std::string(value);
  }
}

void append_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  telvo_protocol::append_debug_quoted(out, *value);
  out += ')';
}

// A pid that read_pid could not parse shows as "Some(0)", while one never reported shows as
// "None".
void append_optional_number(std::string& out, const std::optional<std::uint64_t>& value) {
  out += value ? fmt::format("Some({})", *value) : std::string("None");
}

// An unset list renders as "None", a set but empty one as "Some([])".
void append_optional_texts(std::string& out, const std::optional<std::vector<std::string>>& values) {
  if (!values) {
    out += "None";
    return;
  }
  out += "Some([";
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (i > 0) out += ", ";
    telvo_protocol::append_debug_quoted(out, (*values)[i]);
  }
  out += "])";
}

}  // namespace

std::string_view variant_name(Type type) noexcept {
  static constexpr auto kNames = std::to_array<std::string_view>(
      {"AutoMount", "Mount", "Service", "Scope", "Socket", "Slice", "Timer", "Path", "Target"});
  return telvo_protocol::enum_text::text(kNames, type, "Service");
}

std::string_view variant_name(State state) noexcept {
  static constexpr auto kNames = std::to_array<std::string_view>({"Masked", "Loaded"});
  return telvo_protocol::enum_text::text(kNames, state, "Masked");
}

// These names are for display and differ from systemctl's own words: "EnabledRuntime" here is
// "enabled-runtime" in kAutoStart. Text from systemctl has to go through auto_start_of instead.
std::string_view variant_name(AutoStartStatus status) noexcept {
  static constexpr auto kNames = std::to_array<std::string_view>(
      {"Static", "Enabled", "EnabledRuntime", "Disabled", "Generated", "Indirect", "Transient"});
  return telvo_protocol::enum_text::text(kNames, status, "Disabled");
}

Result<Doc> Doc::from_str(std::string_view text) {
  // Exactly one colon is accepted. A journal line with a clock time such as 12:00:00 has at least
  // three parts and is refused here, which read_status relies on.
  const std::vector<std::string_view> parts = split(text, ':');
  if (parts.size() != 2)
    return make_unexpected(IoError::custom(IoError::Kind::InvalidData, "malformed doc descriptor"));
  // The manual section is cut off: "man:systemctl(1)" gives "systemctl". Without a parenthesis,
  // find returns npos and the whole name is kept.
  if (parts[0] == "man") return Doc::man(std::string(parts[1].substr(0, parts[1].find('('))));
  // The split removed the colon, so it is put back between the scheme and the rest.
  if (parts[0] == "http" || parts[0] == "https")
    return Doc::url(std::string(parts[0]) + ":" + std::string(trim(parts[1])));
  return make_unexpected(IoError::custom(IoError::Kind::InvalidData, "unknown type of doc"));
}

Result<Unit> Unit::from_systemctl(std::string_view unit_name) {
  // Only a clear "not listed" stops here; when the listing itself fails, "status" gets its say.
  if (auto listed = exists(unit_name); listed && !*listed)
    return make_unexpected(
        IoError::custom(Kind::NotFound, fmt::format("Unit or service \"{}\" does not exist", unit_name)));

  Unit unit;
  // A stopped unit makes "status" exit with 3, which systemctl_capture accepts, so its output is
  // still parsed.
  auto status = systemctl_capture({"status", std::string(unit_name)});
  if (!status) return make_unexpected(status.error());
  // These views point into *status, which must stay alive and unchanged until read_status returns.
  // The record copies what it keeps into strings of its own.
  const std::vector<std::string_view> lines = lines_of(*status);
  if (lines.empty()) return make_unexpected(IoError::custom(Kind::InvalidData, "no unit name in systemctl status"));
  // The title has to be read first, because it sets unit.name, which the "cat" and "is-active"
  // calls below use.
  if (auto title = read_title(lines[0], unit); !title) return make_unexpected(title.error());
  read_status(lines, unit);

  // A failing "cat" is tolerated: the fields it would fill stay unset and the record is still
  // returned. Failures of "status" and "is-active" end the whole read.
  if (auto cat = systemctl_capture({"cat", unit.name})) read_cat(*cat, unit);

  auto active = is_active(unit.name);
  if (!active) return make_unexpected(active.error());
  // The "Active: " row is passed over in read_status, so this separate query is what sets the
  // flag.
  unit.active = *active;
  return unit;
}

std::string debug_string(const Doc& doc) {
  std::string out = doc.kind == Doc::Kind::Man ? "Man(" : "Url(";
  telvo_protocol::append_debug_quoted(out, doc.text);
  out += ')';
  return out;
}

std::string debug_string(const Unit& unit) {
  std::string out = "Unit { name: ";
  telvo_protocol::append_debug_quoted(out, unit.name);
  out += ", utype: ";
  out += variant_name(unit.utype);
  out += ", description: ";
  append_optional_text(out, unit.description);
  out += ", state: ";
  out += variant_name(unit.state);
  out += ", auto_start: ";
  out += variant_name(unit.auto_start);
  out += unit.active ? ", active: true" : ", active: false";
  out += unit.preset ? ", preset: true" : ", preset: false";
  out += ", script: ";
  telvo_protocol::append_debug_quoted(out, unit.script);
  out += ", restart_policy: ";
  append_optional_text(out, unit.restart_policy);
  out += ", kill_mode: ";
  append_optional_text(out, unit.kill_mode);
  out += ", process: ";
  append_optional_text(out, unit.process);
  out += ", pid: ";
  append_optional_number(out, unit.pid);
  out += ", tasks: ";
  append_optional_number(out, unit.tasks);
  out += ", cpu: ";
  append_optional_text(out, unit.cpu);
  out += ", memory: ";
  append_optional_text(out, unit.memory);
  out += ", mounted: ";
  append_optional_text(out, unit.mounted);
  out += ", mountpoint: ";
  append_optional_text(out, unit.mountpoint);
  out += ", docs: ";
  // The entries are Doc records, not strings, so append_optional_texts does not fit; the loop
  // repeats its "Some([...])" form with the Doc overload of debug_string.
  if (unit.docs) {
    out += "Some([";
    for (std::size_t i = 0; i < unit.docs->size(); ++i) {
      if (i > 0) out += ", ";
      out += debug_string((*unit.docs)[i]);
    }
    out += "])";
  } else {
    out += "None";
  }
  out += ", wants: ";
  append_optional_texts(out, unit.wants);
  out += ", wanted_by: ";
  append_optional_texts(out, unit.wanted_by);
  out += ", also: ";
  append_optional_texts(out, unit.also);
  out += ", before: ";
  append_optional_texts(out, unit.before);
  out += ", after: ";
  append_optional_texts(out, unit.after);
  out += ", exec_start: ";
  append_optional_text(out, unit.exec_start);
  out += ", exec_reload: ";
  append_optional_text(out, unit.exec_reload);
  // The last field also carries the closing brace, so a field added after it must take the brace
  // over.
  out += unit.transient ? ", transient: true }" : ", transient: false }";
  return out;
}

}  // namespace telvo_gui::utils::systemd

fmt::format_context::iterator fmt::formatter<telvo_gui::utils::systemd::Unit>::format(
    const telvo_gui::utils::systemd::Unit& unit, fmt::format_context& ctx) const {
  // The rendering is passed as an argument, not as the format string, because it contains braces
  // that fmt would otherwise parse as replacement fields.
  return fmt::format_to(ctx.out(), "{}", telvo_gui::utils::systemd::debug_string(unit));
}
