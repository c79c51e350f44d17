// The autostart entry's Exec line: every path must come back as the same single argument.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/autostart.h"
#include "support/support.h"

namespace tv::desktop {
namespace {

// The reading side as the Desktop Entry rules give it, written independently of the writer:
// string escapes first, then field codes, then the Exec argument quoting.
std::vector<std::string> parse_exec(const std::string& value) {
    // First pass undoes the string escapes. A literal backslash in a path is escaped once by the
    // quoting and again by the string rules, so the file holds four of them: this pass turns four
    // into two, and the quote loop below turns two into one.
    std::string s;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            s += value[i];
            continue;
        }
        // Steps onto the escaped character, so a backslash ending the value throws instead of
        // reading past it.
        if (++i == value.size()) throw std::runtime_error("dangling backslash");
        switch (value[i]) {
            case 's': s += ' '; break;
            case 'n': s += '\n'; break;
            case 't': s += '\t'; break;
            case 'r': s += '\r'; break;
            case '\\': s += '\\'; break;
            default: throw std::runtime_error("unknown string escape");
        }
    }
    // Second pass accepts only a doubled percent sign: "100%%" becomes "100%", while "%u" or a
    // lone trailing "%" throws. A path whose percent signs were left single therefore fails the
    // test.
    std::string codes;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            codes += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '%') {
            codes += '%';
            ++i;
        } else {
            throw std::runtime_error("field code in Exec");
        }
    }
    // Third pass splits on spaces outside quotes. A quoted argument may hold spaces, and an empty
    // pair of quotes still yields an empty argument.
    std::vector<std::string> argv;
    size_t i = 0;
    while (i < codes.size()) {
        if (codes[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (codes[i] == '"') {
            // Starts past the opening quote and has no loop condition: only the closing quote or a
            // throw ends it.
            for (++i;; ++i) {
                if (i >= codes.size()) throw std::runtime_error("unterminated quote");
                char c = codes[i];
                if (c == '"') break;
                if (c == '\\') {
                    // A backslash at the very end gives a NUL here, which fails the check below
                    // and throws.
                    char n = i + 1 < codes.size() ? codes[i + 1] : '\0';
                    if (n != '"' && n != '`' && n != '$' && n != '\\') throw std::runtime_error("bad escape");
                    arg += n;
                    ++i;
                    continue;
                }
                if (c == '`' || c == '$') throw std::runtime_error("unescaped reserved character");
                arg += c;
            }
            ++i;
        } else {
            while (i < codes.size() && codes[i] != ' ') {
                // An unquoted argument, such as --minimized, may hold none of these, so a quote in
                // mid-word throws too.
                std::string reserved = "\t\n\"'\\><~|&;$*?#()`";
                if (reserved.find(codes[i]) != std::string::npos) throw std::runtime_error("reserved unquoted");
                arg += codes[i++];
            }
        }
        argv.push_back(arg);
    }
    return argv;
}

std::string exec_line(const std::string& entry_text) {
    // The leading newline ties the match to the start of a line, so a key such as TryExec cannot
    // match. The six characters of the match are skipped below to reach the value.
    auto pos = entry_text.find("\nExec=");
    if (pos == std::string::npos) throw std::runtime_error("no Exec line");
    auto end = entry_text.find('\n', pos + 1);
    return entry_text.substr(pos + 6, end - pos - 6);
}

// Each path strains a different rule: spaces, both quote kinds, dollar signs, percent signs,
// single and doubled backslashes, shell characters and multi-byte UTF-8.
const std::vector<std::string> kPaths = {
    "/usr/bin/tarrowvane",
    "/home/user/My Apps/tarrowvane",
    "/opt/it's \"quoted\"/tarrowvane",
    "/opt/$HOME/${x}/tarrowvane",
    "/opt/100%/%u %f %%/tarrowvane",
    "/opt/back\\slash\\\\s/tarrowvane",
    "/opt/`id`;rm -rf x|y&z/tarrowvane",
    "/opt/caf\xC3\xA9 \xE2\x80\x98quote\xE2\x80\x99/tarrowvane",
};

TEST(AutostartEntry, ExecRoundTripsEveryPathAsOneArgument) {
    for (const auto& path : kPaths) {
        SCOPED_TRACE(path);
        auto argv = parse_exec(exec_line(autostart_entry_text(path)));
        // Fatal on purpose, since the lines below index argv; it also ends the loop over the
        // remaining paths.
        ASSERT_EQ(argv.size(), 2u);
        EXPECT_EQ(argv[0], path);
        EXPECT_EQ(argv[1], "--minimized");
    }
}

TEST(AutostartEntry, RefusesWhatAnEntryCannotCarry) {
    // A newline would end the Exec line early, and 0xFF never occurs in valid UTF-8.
    for (const std::string& bad : {std::string("/opt/a\nb"), std::string("/opt/tab\there"), std::string("/opt/\x01x"),
                                  std::string("/opt/\xff")}) {
        EXPECT_THROW(autostart_entry_text(bad), std::invalid_argument);
    }
}

TEST(AutostartEntry, WritesAWholeEntryAndReportsExistence) {
    test::TempDir dir;
    // The nested directories do not exist yet, so write() has to create them.
    AutostartEntry entry(dir.path() + "/new/autostart/tarrowvane.desktop", "/opt/My App/tarrowvane");
    EXPECT_FALSE(entry.exists());
    // remove() returns whether there was an entry to delete: false before write(), true after it.
    EXPECT_FALSE(entry.remove());
    entry.write();
    EXPECT_TRUE(entry.exists());
    // Compares the whole file, so key order and the final newline count as well.
    EXPECT_EQ(test::read_file(entry.path()),
              "[Desktop Entry]\nType=Application\nName=Tarrowvane\n"
              "Exec=\"/opt/My App/tarrowvane\" --minimized\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(entry.remove());
    EXPECT_FALSE(entry.exists());
}

TEST(AutostartEntry, PathFollowsXdgConfigHome) {
    // Stands in for the process environment. The lookup keeps its own copy of the map, and an
    // absent name gives nullopt, which keeps unset distinct from set but empty.
    auto env = [](std::map<std::string, std::string> vars) {
        return [vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    // The trailing slash must not be doubled in the result.
    EXPECT_EQ(autostart_entry_path(env({{"XDG_CONFIG_HOME", "/x/cfg/"}, {"HOME", "/h"}})),
              "/x/cfg/autostart/tarrowvane.desktop");
    // A relative value is ignored in favour of .config under HOME, and so is the empty one below.
    EXPECT_EQ(autostart_entry_path(env({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})),
              "/h/.config/autostart/tarrowvane.desktop");
    EXPECT_EQ(autostart_entry_path(env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})),
              "/h/.config/autostart/tarrowvane.desktop");
}

}  // namespace
}  // namespace tv::desktop
