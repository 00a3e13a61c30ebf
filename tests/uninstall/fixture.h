// The uninstaller's tests: a simulated Windows 7 x64 with ZE88Uninstall installed, run from its
// command line; what the user is shown and what is left in the registry are checked.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <set>
#include <string>
#include <vector>

#include "platform/kernel/sim/registry.h"
#include "platform/win32/sim/system.h"
#include "tests/support/sim_test.h"
#include "ze88uninstall/resource.h"
#include "ze88uninstall/sim/image.h"
#include "ze88uninstall/uninstall.h"

namespace uninstall_test {

inline constexpr const char* kProductKey = "SOFTWARE\\ZOLV\\{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}";
inline constexpr const char* kRunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kUsbClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";

// Every key and value as one line each: "path" and "path|name=type:bytes".
inline std::set<std::string> RegistryLines(const sim::RegKey& key, const std::string& path,
                                    std::set<std::string>* out) {
  out->insert(path);
  for (const auto& value : key.values) {
    std::string line = path + "|" + sim::win32::Narrow(value.name) + "=" +
                       std::to_string(value.type) + ":";
    for (uint8_t b : value.data) line += "0123456789abcdef"[b >> 4], line += "0123456789abcdef"[b & 15];
    out->insert(line);
  }
  for (const auto& child : key.subkeys)
    RegistryLines(*child, path + "\\" + sim::win32::Narrow(child->name), out);
  return *out;
}

// A text of the system's own, written here in UTF-8, as the program shows it (code page 932).
inline std::string Sjis(const char8_t* utf8) {
  std::string in(reinterpret_cast<const char*>(utf8));
  iconv_t cd = iconv_open("CP932", "UTF-8");
  std::string out(in.size() * 2 + 4, '\0');
  char* src = in.data();
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  EXPECT_NE(rc, (size_t)-1) << "not convertible to code page 932";
  out.resize(out.size() - dst_left);
  return out;
}

inline std::u16string W(const std::string& text) { return sim::win32::Widen(text); }
inline std::u16string Hklm(const std::string& path) { return u"\\Registry\\Machine\\" + W(path); }

// The product's texts.
inline const std::string kCaption = Sjis(u8"ドライバのアンインストール");
inline const std::string kSuccess =
    Sjis(u8"DELVORA USB CDMA Modem ソフトウェアのアンインストールは成功しました。");
inline const std::string kFailure =
    Sjis(u8"DELVORA USB CDMA Modem ソフトウェアのアンインストールは失敗しました。");
inline const std::string kCancel = Sjis(u8"ドライバのアンインストールを中止します。");
inline const std::string kConfirm = Sjis(
    u8"互換性のあるドライバが見つかりました。\n"
    u8"古いバージョンのドライバがインストールされていた可能性があります。\n"
    u8"ドライバをアンインストールしますか?");

class UninstallTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sys_ = &machine().Get<sim::win32::System>();
    saved_config_ = ZOLVIR_BuiltInConfig;
    ze88uninstall::Install(sys());
    // Present on every installed system.
    sys().registry().CreatePath(Hklm(kRunOnceKey));
    sys().registry().CreatePath(Hklm(kUninstallKey));
    sys().registry().CreatePath(Hklm(kUsbClassKey));
  }
  void TearDown() override {
    // Every key, token, mutex and device list the program opened it also closed.
    EXPECT_EQ(sys().handles().open_count(), 0u);
    ZOLVIR_BuiltInConfig = saved_config_;
    SimTest::TearDown();
  }

  int Run(const std::string& arguments, const std::string& path = ze88uninstall::kDefaultPath) {
    return sys().Run("\"" + path + "\"" + (arguments.empty() ? "" : " " + arguments));
  }

  void SeedString(const std::string& path, const std::string& name, const std::string& text,
                  ULONG type = REG_SZ) {
    sys().registry().SeedString(Hklm(path), W(name), W(text), type);
  }
  void SeedProductKey() { sys().registry().CreatePath(Hklm(kProductKey)); }
  bool KeyExists(const std::string& path) { return sys().registry().KeyExists(Hklm(path)); }
  std::optional<std::string> GetString(const std::string& path, const std::string& name) {
    auto text = sys().registry().GetString(Hklm(path), W(name));
    if (!text) return std::nullopt;
    return sim::win32::Narrow(*text);
  }

  // The message boxes shown, as (caption, text, type).
  std::vector<sim::win32::Shown> Boxes() const { return sys().MessageBoxes(); }
  int RebootPrompts() const {
    int n = 0;
    for (const auto& s : sys().shown) n += s.kind == sim::win32::Shown::kRebootPrompt;
    return n;
  }
  const sim::win32::Shown* Dialog() const {
    for (const auto& s : sys().shown)
      if (s.kind == sim::win32::Shown::kDialog) return &s;
    return nullptr;
  }

  // A run in the dialog: the user confirms the question and presses Uninstall.
  void AnswerConfirmAndUninstall() {
    sys().AnswerMessageBox(IDOK);
    sys().AnswerDialog(sim::win32::DialogAction::Click(IDC_ZOLVIR_UNINSTALL));
  }

  // The machine's simulated Windows.
  sim::win32::System& sys() const { return *sys_; }
  sim::win32::System* sys_ = nullptr;

 private:
  ZOLVIR_PRODUCT_CONFIG saved_config_;
};

// A context as the run makes it, for tests of single routines.
inline ZOLVIR_UNINSTALL_CONTEXT MakeContext(int os_code) {
  static ZOLVIR_PRODUCT_CONFIG config;
  config = ZOLVIR_BuiltInConfig;
  ZOLVIR_UNINSTALL_CONTEXT context = {};
  context.Config = &config;
  context.OsCode = os_code;
  return context;
}

}  // namespace uninstall_test
