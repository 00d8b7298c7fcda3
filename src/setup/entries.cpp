/*
 * Computes the per-user install and integration paths from the XDG base folders and renders the
 * text of each desktop-integration file. Three escaping layers stack: exec_argument quotes one
 * Exec argument, keyfile_value escapes a key-file value, and shell_word quotes a word for a POSIX
 * shell. exec_line applies the first two in that order. write_entry stores a rendered text under
 * its final path with a given mode.
 */
#include "setup/entries.h"

#include "platform/platform.h"
#include "setup/files.h"

namespace tessary::setup {

Places places_under(const fs::path& home, const fs::path& data_home, const fs::path& config_home,
                    const std::optional<fs::path>& cache_home) {
  Places p;
  p.app_dir = data_home / "Tessary" / "app";
  p.installed_exe = p.app_dir / "tessary";
  p.bin_link = home / ".local" / "bin" / "tessary";
  p.desktop_entry = data_home / "applications" / "tessary.desktop";
  p.icons = data_home / "icons" / "hicolor";
  p.autostart_entry = config_home / "autostart" / "tessary.desktop";
  p.scripts_dir = data_home / "nautilus" / "scripts";
  p.dolphin_menu = data_home / "kio" / "servicemenus" / "tessary-send.desktop";
  p.nemo_action = data_home / "nemo" / "actions" / "tessary-send.nemo_action";
  p.web_data = data_home / "tessary";
  // With no cache folder given, the home is /home/u, so web_cache is /home/u/.cache/tessary.
  p.web_cache = cache_home.value_or(home / ".cache") / "tessary";
  return p;
}

std::optional<Places> user_places() {
  auto home = platform::home_folder();
  auto data = platform::data_home();
  auto config = platform::config_home();
  if (!home || !data || !config) return std::nullopt;
  std::optional<fs::path> cache;
  // Only an absolute XDG_CACHE_HOME is taken; a relative or unset one leaves the ~/.cache default.
  if (auto dir = platform::env("XDG_CACHE_HOME"); dir && fs::path(*dir).is_absolute()) cache = *dir;
  return places_under(*home, *data, *config, cache);
}

fs::path icon_file(const Places& places, int size) {
  // For size 48 the file is icons/48x48/apps/tessary.png.
  std::string folder = std::to_string(size) + "x" + std::to_string(size);
  return places.icons / folder / "apps" / "tessary.png";
}

// Traced: a$b%c becomes "a\$b%%c".
std::string exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + '"';
}

std::string keyfile_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case ' ':
        // Only a leading space becomes \s, because whitespace right after '=' may be skipped;
        // inner spaces are kept.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string shell_word(std::string_view word) {
  // Traced: it's becomes 'it'\''s'. The quote closes, an escaped quote follows, then the quote
  // reopens.
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

namespace {

std::string exec_line(const fs::path& executable, std::string_view rest) {
  std::string line = exec_argument(executable.string());
  if (!rest.empty()) line += " " + std::string(rest);
  // The argument quoting is then key-file escaped, so the backslash exec_argument adds is doubled:
  // a $ in the path ends up as \\$ in the file.
  return "Exec=" + keyfile_value(line) + "\n";
}

}  // namespace

std::string app_entry_text(const AppEntry& e) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Tessary\n";
  text += "Comment=" + keyfile_value(e.description) + "\n";
  text += exec_line(e.executable, "");
  text += "Icon=tessary\nTerminal=false\nCategories=Network;FileTransfer;\nActions=uninstall;\n";
  // entry_version reads this key back to tell an installed copy's version.
  if (e.version) text += "X-Tessary-Version=" + keyfile_value(*e.version) + "\n";
  text += "X-Tessary-Publisher=Kelpworth Software\n";
  if (e.install_location)
    text += "X-Tessary-Install-Location=" + keyfile_value(e.install_location->string()) + "\n";
  if (e.size_kib) text += "X-Tessary-Estimated-Size=" + std::to_string(*e.size_kib) + "\n";
  text += "\n[Desktop Action uninstall]\n";
  text += "Name=" + keyfile_value(e.uninstall_name) + "\n";
  text += exec_line(e.executable, "--uninstall");
  return text;
}

// Scans line by line, tracking the current group, and takes the key only inside [Desktop Entry],
// so the uninstall action's group cannot supply it. The value comes back as stored, without
// undoing keyfile_value's escapes.
std::optional<std::string> entry_version(std::string_view text) {
  bool in_main = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line with no newline is still read; the view then becomes empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_main = line.starts_with("[Desktop Entry]");
      continue;
    }
    constexpr std::string_view kKey = "X-Tessary-Version=";
    if (in_main && line.starts_with(kKey)) return std::string(line.substr(kKey.size()));
  }
  return std::nullopt;
}

std::string autostart_entry_text(const fs::path& executable) {
  return "[Desktop Entry]\nType=Application\nName=Tessary\n" + exec_line(executable, "--login") +
         "Icon=tessary\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

// The environment list is used only when no arguments came. It is split on newlines with globbing
// off, so names with spaces or * stay whole. The loop rebuilds $@ in place: each pass appends the
// absolute form and shifts the original off.
std::string nautilus_script_text(const fs::path& executable) {
  // Nautilus passes the selection as arguments, relative to the folder it runs the script
  // in; the running copy has another working folder, so every path is made absolute here.
  return "#!/bin/sh\n"
         "# Tessary: sends the selected files to a phone.\n"
         "if [ \"$#\" -eq 0 ] && [ -n \"$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\" ]; then\n"
         "  IFS='\n'\n"
         "  set -f\n"
         "  set -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n"
         "  set +f\n"
         "  unset IFS\n"
         "fi\n"
         "for f do\n"
         "  case $f in\n"
         "    /*) ;;\n"
         "    *) f=$PWD/$f ;;\n"
         "  esac\n"
         "  set -- \"$@\" \"$f\"\n"
         "  shift\n"
         "done\n"
         "exec " +
         shell_word(executable.string()) + " --send \"$@\"\n";
}

// --send %F goes in as rest, so exec_argument does not double its %, and the file manager still
// replaces %F with the selection.
std::string dolphin_menu_text(const fs::path& executable, std::string_view label) {
  return "[Desktop Entry]\nType=Service\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
         "MimeType=all/allfiles;\nActions=send;\n\n[Desktop Action send]\n"
         "Name=" +
         keyfile_value(label) + "\nIcon=tessary\n" + exec_line(executable, "--send %F");
}

// Unlike the Dolphin entry, the executable is quoted with shell_word, then key-file escaped.
std::string nemo_action_text(const fs::path& executable, std::string_view label) {
  // Nemo splits Exec as a shell would, then puts the selected paths in place of %F.
  return "[Nemo Action]\nName=" + keyfile_value(label) + "\nComment=" + keyfile_value(label) +
         "\nExec=" + keyfile_value(shell_word(executable.string()) + " --send %F") +
         "\nIcon-Name=tessary\nSelection=Any\nExtensions=Any;\n";
}

Result<void> write_entry(const fs::path& file, std::string_view text, unsigned mode) {
  std::error_code error;
  // Folders that already exist are not an error for create_directories.
  fs::create_directories(file.parent_path(), error);
  if (error)
    return std::unexpected(
        Error(error.message()).context("criando " + file.parent_path().string()));
  // The hidden temporary sits in the same folder, so the final rename stays on one file system.
  fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp-gravando");
  auto written = platform::replace_file_durably(temporary, file, text);
  if (!written) return with_context(std::move(written), "gravando " + file.string());
  // The mode is applied to the final file once its text is in place.
  return with_context(platform::set_mode(file, mode), "gravando " + file.string());
}

}  // namespace tessary::setup
