// setupapi's INF reader over the files of the simulated disks: sections, lines of a key and
// comma-separated fields, quoted texts, comments, line continuation and %strkey% substitution
// from [Strings].
#include <windows.h>
#include <setupapi.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/sim/registry.h"
#include "platform/win32/sim/system.h"

using sim::win32::CurrentSystem;

namespace {

// Parses INF text into sections, lines and fields, then answers setupapi's find and get calls from
// the result. SetupOpenInfFileA has Parse build the whole InfFile and stores it in the simulated
// system's handle table. A search fills an INFCONTEXT with the handle plus a section and a line
// index, and the field calls turn those indexes back into a line through LineOf. The indexes stay
// meaningful because the calls here do not change an InfFile once it is parsed.
constexpr const char* kInfKind = "inf";

struct InfLine {
  std::string key;                  // empty for a line without '='
  // SplitLine always adds at least one field, so "key=" gives one empty field rather than none.
  std::vector<std::string> fields;  // behind '=' (or the whole line without one)
};
struct InfSection {
  std::string name;
  std::vector<InfLine> lines;
};
struct InfFile {
  std::vector<InfSection> sections;
};

// Section names and keys are matched through this, so "VERSION" finds [Version]. The cast to
// unsigned char is needed because toupper is undefined for negative values.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
  return true;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// The logical lines: comments (';' outside quotes) dropped, a '\' at a line's end joins the next.
std::vector<std::string> LogicalLines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  bool quoted = false, comment = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    // The loop runs one step past the end and feeds a made-up newline, so a last line without a
    // line break is still flushed.
    char c = i < text.size() ? text[i] : '\n';
    if (c == '\r') continue;
    if (c == '\n') {
      std::string t = Trim(line);
      // Comments are already gone here, so a '\' followed by a comment still joins. A '\' at the
      // very end of the text has no next line and stays in the line as text.
      if (!t.empty() && t.back() == '\\' && i < text.size()) {
        line = t.substr(0, t.size() - 1);
        quoted = comment = false;
        continue;
      }
      out.push_back(t);
      line.clear();
      // Quote state ends with the line, so an unclosed quote cannot hide the comments of the lines
      // after it.
      quoted = comment = false;
      continue;
    }
    if (comment) continue;
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      comment = true;
      continue;
    }
    line.push_back(c);
  }
  return out;
}

// One field: blanks around it dropped, quotes removed ("" inside quotes is one quote).
std::string Unquote(const std::string& field) {
  // Trimming comes before the quotes are removed, so blanks inside quotes survive: " a " in quotes
  // keeps both of its blanks. Quotes may also open and close in mid-field.
  std::string t = Trim(field), out;
  bool quoted = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '"') {
      if (quoted && i + 1 < t.size() && t[i + 1] == '"') {
        out.push_back('"');
        ++i;
      } else {
        quoted = !quoted;
      }
      continue;
    }
    out.push_back(t[i]);
  }
  return out;
}

// Splits at commas (and the key at '=') outside quotes.
void SplitLine(const std::string& line, InfLine* out) {
  std::string current;
  bool quoted = false, key_done = false;
  std::vector<std::string> raw;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    // An '=' separates the key only before the first comma, and only once. "k=a=b" gives key k and
    // the field a=b, while "a,b=c" has no key and the fields a and b=c.
    if (!quoted && c == '=' && !key_done && raw.empty()) {
      out->key = current;
      current.clear();
      key_done = true;
      continue;
    }
    if (!quoted && c == ',') {
      raw.push_back(current);
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  raw.push_back(current);
  out->key = Unquote(out->key);
  // Fields are stored raw, still with their quotes; Parse unquotes them later, once the whole file
  // has been read.
  for (const std::string& field : raw) out->fields.push_back(field);
}

// %name% replaced by the [Strings] entry of that name (unknown names stay); %% is one '%'.
std::string Substitute(const std::string& text, const InfSection* strings) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    size_t close = text.find('%', i + 1);
    if (close == std::string::npos) {
      out += text.substr(i);
      break;
    }
    // An empty name means two adjacent '%'. For "50%%" the loop copies 50, finds the close right
    // behind the first '%' and adds a single '%'.
    std::string name = text.substr(i + 1, close - i - 1);
    // Continuing behind the closing '%' means an inserted text is not scanned again, so a %name%
    // inside a value is not expanded in turn.
    i = close;
    if (name.empty()) {
      out.push_back('%');
      continue;
    }
    const InfLine* entry = nullptr;
    if (strings != nullptr) {
      for (const InfLine& line : strings->lines) {
        if (!line.fields.empty() && SameText(line.key, name)) {
          entry = &line;
          break;
        }
      }
    }
    if (entry != nullptr) {
      out += Unquote(entry->fields[0]);
    } else {
      out.push_back('%');
      out += name;
      out.push_back('%');
    }
  }
  return out;
}

// Works in two passes, because [Strings] may stand behind the sections that use it: first the
// sections and raw lines are gathered, then the keys and fields are substituted. Section names are
// not substituted.
InfFile Parse(const std::string& text) {
  InfFile inf;
  InfSection* section = nullptr;
  for (const std::string& line : LogicalLines(text)) {
    if (line.empty()) continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // Without a ']' the rest of the line is the name. For "[abc]" the bracket is at index 4, so
      // 3 characters are taken from index 1.
      std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      section = nullptr;
      for (InfSection& existing : inf.sections)
        if (SameText(existing.name, name)) section = &existing;  // a repeated section continues
      if (section == nullptr) {
        inf.sections.push_back({name, {}});
        // The pointer is taken after push_back, which may move the sections. It is set anew at
        // each header, so no older pointer into the vector is used.
        section = &inf.sections.back();
      }
      continue;
    }
    // Lines before the first section header belong nowhere and are dropped.
    if (section == nullptr) continue;
    InfLine parsed;
    SplitLine(line, &parsed);
    section->lines.push_back(parsed);
  }
  // Safe to keep as a pointer from here on, since no section is added any more.
  const InfSection* strings = nullptr;
  for (const InfSection& s : inf.sections)
    if (SameText(s.name, "Strings")) strings = &s;
  for (InfSection& s : inf.sections) {
    if (&s == strings) {
      for (InfLine& line : s.lines)
        for (std::string& field : line.fields) field = Unquote(field);
      continue;
    }
    for (InfLine& line : s.lines) {
      line.key = Substitute(line.key, strings);
      for (std::string& field : line.fields) field = Substitute(Unquote(field), strings);
    }
  }
  return inf;
}

// The shared pointer keeps the parsed file alive for the caller while it works on it. Callers must
// test it for null.
std::shared_ptr<InfFile> LookupInf(PVOID handle) {
  return CurrentSystem().handles().Lookup<InfFile>(handle, kInfKind);
}

// Turns a context back into its line, or null for a null context, an unresolved handle or an index
// out of range. The line lives inside the file, so the caller must hold on to keep as long as it
// uses the result.
const InfLine* LineOf(PINFCONTEXT context, std::shared_ptr<InfFile>* keep) {
  if (context == nullptr) return nullptr;
  *keep = LookupInf(context->Inf);
  if (!*keep || context->Section >= (*keep)->sections.size()) return nullptr;
  const InfSection& section = (*keep)->sections[context->Section];
  return context->Line < section.lines.size() ? &section.lines[context->Line] : nullptr;
}

}  // namespace

extern "C" {

HINF WINAPI SetupOpenInfFileA(PCSTR FileName, PCSTR InfClass, DWORD InfStyle, PUINT ErrorLine) {
  if (ErrorLine) *ErrorLine = 0;
  auto text = FileName ? CurrentSystem().files().ReadFile(FileName) : std::nullopt;
  if (!text) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto inf = std::make_shared<InfFile>(Parse(*text));
  // The presence of a Signature key in [Version] decides; its value is not compared. The check
  // applies only when the caller asks for INF_STYLE_WIN4.
  bool signed_inf = false;
  for (const InfSection& section : inf->sections) {
    if (!SameText(section.name, "Version")) continue;
    for (const InfLine& line : section.lines)
      if (SameText(line.key, "Signature") && !line.fields.empty()) signed_inf = true;
  }
  if ((InfStyle & INF_STYLE_WIN4) && !signed_inf) {
    SetLastError(ERROR_WRONG_INF_STYLE);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return CurrentSystem().handles().Insert(kInfKind, inf, std::string("INF ") + FileName);
}

void WINAPI SetupCloseInfFile(HINF InfHandle) {
  if (LookupInf(InfHandle)) CurrentSystem().handles().Close(InfHandle);
}

BOOL WINAPI SetupFindFirstLineA(HINF InfHandle, PCSTR Section, PCSTR Key, PINFCONTEXT Context) {
  std::shared_ptr<InfFile> inf = LookupInf(InfHandle);
  if (!inf || Section == nullptr || Context == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null Key accepts the first line of the section. Parse merges repeated sections, so at most
  // one section matches, and a section without a matching line ends in ERROR_LINE_NOT_FOUND with
  // Context unchanged.
  for (size_t s = 0; s < inf->sections.size(); ++s) {
    if (!SameText(inf->sections[s].name, Section)) continue;
    const auto& lines = inf->sections[s].lines;
    for (size_t l = 0; l < lines.size(); ++l) {
      if (Key != nullptr && !SameText(lines[l].key, Key)) continue;
      *Context = {InfHandle, InfHandle, (UINT)s, (UINT)l};
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  }
  SetLastError(ERROR_LINE_NOT_FOUND);
  return FALSE;
}

BOOL WINAPI SetupFindNextMatchLineA(PINFCONTEXT ContextIn, PCSTR Key, PINFCONTEXT ContextOut) {
  std::shared_ptr<InfFile> inf = ContextIn ? LookupInf(ContextIn->Inf) : nullptr;
  if (!inf || ContextOut == nullptr || ContextIn->Section >= inf->sections.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto& lines = inf->sections[ContextIn->Section].lines;
  // The search starts behind the current line and stays in its section. ContextIn and ContextOut
  // may be the same object, as ContextIn is not needed after the copy.
  for (size_t l = ContextIn->Line + 1; l < lines.size(); ++l) {
    if (Key != nullptr && !SameText(lines[l].key, Key)) continue;
    *ContextOut = *ContextIn;
    ContextOut->Line = (UINT)l;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  SetLastError(ERROR_LINE_NOT_FOUND);
  return FALSE;
}

BOOL WINAPI SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut) {
  return SetupFindNextMatchLineA(ContextIn, nullptr, ContextOut);
}

// The key is not counted: "k=a,b" gives 2. An invalid context gives 0.
DWORD WINAPI SetupGetFieldCount(PINFCONTEXT Context) {
  std::shared_ptr<InfFile> keep;
  const InfLine* line = LineOf(Context, &keep);
  return line ? (DWORD)line->fields.size() : 0;
}

BOOL WINAPI SetupGetStringFieldA(PINFCONTEXT Context, DWORD FieldIndex, PSTR ReturnBuffer,
                                 DWORD ReturnBufferSize, PDWORD RequiredSize) {
  std::shared_ptr<InfFile> keep;
  const InfLine* line = LineOf(Context, &keep);
  // Index 0 is the key and the fields count from 1, so an index equal to the field count is still
  // valid.
  if (line == nullptr || FieldIndex > line->fields.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string& text = FieldIndex == 0 ? line->key : line->fields[FieldIndex - 1];
  // The size includes the terminator, so "abc" needs 4. It is reported before the buffer is looked
  // at, so a null buffer serves as a size query and a short one still learns the size.
  DWORD needed = (DWORD)text.size() + 1;
  if (RequiredSize) *RequiredSize = needed;
  if (ReturnBuffer == nullptr) return TRUE;
  if (ReturnBufferSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(ReturnBuffer, text.c_str(), needed);
  return TRUE;
}

}  // extern "C"
