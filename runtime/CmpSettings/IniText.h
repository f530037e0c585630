// The settings text engine: lookups and edits on the whole text of one
// ini-style file held in memory. Pure string logic, no locks, no files.
// Thread rules: callers serialise access to one text.
//
// Format: lines end in CR LF or LF; "[name]" headers (case ignored), commented
// out by a ';' before them; "key = value" lines; ';' starts a comment after a
// value; a value ends at CR, LF, '"' or ';'.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rts::ini {

constexpr size_t npos = std::string::npos;

// Section and key names that cannot start a line of their own and are found
// again: no control characters, "[]=;\"", no outer blanks, 1 to maxLen characters.
bool NameOk(std::string_view name, size_t maxLen);

// Values that read back exactly as written: no control characters, "[];\"",
// no outer blanks.
bool ValueOk(std::string_view value);

// Position of the '[' of the first header of section `sec` at or after `from`
// that is not commented out; npos when none. Names are compared whole.
size_t FindSection(std::string_view t, std::string_view sec, size_t from = 0);

// Body of the header at `hdr`: from behind its ']' to the next '[' that starts
// a line (blanks may precede it), or the text's end.
void Body(std::string_view t, size_t hdr, size_t* pBegin, size_t* pEnd);

struct KeyPos {
    size_t line = npos; // start of the key's line
    size_t eq = npos;   // position of its '='
    bool lfOnly = false; // the line is preceded by an LF without a CR
};

// Finds the key line in [b, e); keys are compared without regard to case.
bool FindKey(std::string_view t, size_t b, size_t e, std::string_view key, KeyPos* pKey);

// The value of the key line whose '=' is at `eq` (leading blanks and quotes
// skipped; ends at CR, LF, '"', ';'; trailing blanks dropped).
std::string_view ValueAt(std::string_view t, size_t eq);

// Settings-interface lookup: the first header of the section and its body.
bool Lookup(std::string_view t, std::string_view sec, std::string_view key, std::string_view* pValue,
            KeyPos* pKey = nullptr);

// Lookups over one text version in time linear in the text: the first header
// of every section is found in one pass at construction, the keys of a
// section's body in one pass at its first lookup. Gives exactly what Lookup
// gives; queries it cannot index (names over 254 characters, a section name
// holding ']', a key holding '=', a line end or a trailing blank) take Lookup.
// Not thread-safe: the owner serialises use and drops it when the text changes.
class Index {
public:
    explicit Index(std::string_view t);
    bool Lookup(std::string_view t, std::string_view sec, std::string_view key, std::string_view* pValue,
                KeyPos* pKey = nullptr);

private:
    struct Section {
        size_t hdr = npos;
        bool keysBuilt = false;
        std::unordered_map<std::string, KeyPos> keys; // lower-case key -> its first line in the body
    };
    std::unordered_map<std::string, Section> sections_; // lower-case name -> first header
};

// Work counters for tests and benchmarks: lookups of any kind, and passes
// over a whole text or a section body.
struct Counters {
    std::atomic<std::uint64_t> lookups{0};
    std::atomic<std::uint64_t> passes{0};
};
Counters& Stats();

// Per-file lookup: every header of the section in turn, the first key found.
bool LookupAnyHeader(std::string_view t, std::string_view sec, std::string_view key, std::string_view* pValue,
                     KeyPos* pKey = nullptr);

// Replaces the value of the key line whose '=' is at `eq`: everything up to
// the line end or a ';' comment (quotes included) gives way to the new value.
void ReplaceValue(std::string& t, size_t eq, std::string_view value);

// Appends a header, separated from the text before it by one empty line.
void AppendSection(std::string& t, std::string_view sec, std::string_view eol);

// Adds the key line to the section (appending the section when missing),
// before the first empty line of the body or at its end. false: not placed.
bool AddKey(std::string& t, std::string_view sec, std::string_view key, std::string_view value,
            std::string_view eol);

// Writes a key: replaces its value when found (first header), else adds it.
bool WriteKey(std::string& t, std::string_view sec, std::string_view key, std::string_view value,
              std::string_view eol, bool* pLfOnly = nullptr);

// Removes the key's line (and one line end behind it) from the body of the
// header at `hdr`; false when the body holds no such key.
bool RemoveKey(std::string& t, size_t hdr, std::string_view key);

// Empties the body of the header at `hdr` up to its trailing run of line ends;
// false when no ']' follows `hdr`.
bool RemoveAllKeys(std::string& t, size_t hdr);

} // namespace rts::ini
