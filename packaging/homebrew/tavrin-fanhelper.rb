# Homebrew formula for a tap: `brew install <tap>/tavrin-fanhelper`, then
# `sudo brew services start tavrin-fanhelper`. It builds a release tarball with CMake, runs the
# unit tests that need no simulator (as the README's Mac build does), and installs the programs,
# the manual pages and the completions with `cmake --install` into the keg, where Homebrew
# links them from. Homebrew runs the daemon as its own root service (below) and removes the
# files on `brew uninstall`, so the LaunchDaemon, the newsyslog rule and uninstall.sh of a plain
# install are left out. It has not run on a Mac.
class TavrinFanhelper < Formula
  desc "Root daemon that lets a client on the same Mac control the fans, safely"
  homepage "https://tavrin.invalid/TavrinFanHelper"
  # Where the release tarball (`git archive --prefix=TavrinFanHelper-1.0.0/ v1.0.0`) is
  # published and its SHA-256 are filled in when it is published.
  url "https://tavrin.invalid/releases/TavrinFanHelper-1.0.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "asio" => :build
  depends_on "cmake" => :build
  depends_on "fast_float" => :build
  depends_on "googletest" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on arch: :arm64
  depends_on :macos

  def install
    # The keg holds no brew, so the bash completion's place under Homebrew is named.
    args = %w[-DTAVRIN_MACOS_INSTALL=OFF -DTAVRIN_BASH_COMPLETION_DIR=etc/bash_completion.d]
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "ctest", "--test-dir", "build", "--output-on-failure", "-LE", "integration",
           "-E", "^(cli\\.(StatusSchema|Install)|build\\.WarningsAsErrors)$"
    system "cmake", "--install", "build", "--strip"
    # The curve's LaunchAgent names the client in this keg; the opt path survives an upgrade.
    inreplace pkgshare/"com.tavrin.fan-curve.plist", "#{bin}/tavrin-fan", "#{opt_bin}/tavrin-fan"
  end

  # Homebrew's service names no resource limits: unlike the plain install's LaunchDaemon
  # (4096 files), it leaves the daemon launchd's default of 256 open files.
  service do
    run opt_bin/"TavrinFanHelper"
    require_root true
    keep_alive true
    # launchd lightly throttles a job that names no type; the fans matter most under load.
    process_type :interactive
    # The daemon logs to standard error (and to the unified log).
    log_path var/"log/TavrinFanHelper.log"
    error_log_path var/"log/TavrinFanHelper.log"
  end

  def caveats
    <<~EOS
      To run a fan curve for your user from login on (see `tavrin-fan help curve`):
        mkdir -p ~/Library/Application\\ Support/tavrin-fan
        cp #{opt_pkgshare}/curve.conf ~/Library/Application\\ Support/tavrin-fan/
        cp #{opt_pkgshare}/com.tavrin.fan-curve.plist ~/Library/LaunchAgents/
        launchctl bootstrap gui/$(id -u) ~/Library/LaunchAgents/com.tavrin.fan-curve.plist
      and to remove it:
        launchctl bootout gui/$(id -u)/com.tavrin.fan-curve
    EOS
  end

  test do
    assert_equal "tavrin-fan #{version}\n", shell_output("#{bin}/tavrin-fan --version")
    assert_equal "TavrinFanHelper #{version}\n", shell_output("#{bin}/TavrinFanHelper --version")
  end
end
