/*
 * Tests how the launch-at-login setting reports a login item's refusal and how the file-backed
 * login item keeps its state. A scripted item counts its calls and throws a chosen message, which
 * setLaunchAtLogin turns into the model's status line. The file-backed item is then driven through
 * unregister, register and unregister, including a parent path that cannot become a folder.
 */
#include "PelApp/Model/LoginItem.hpp"
#include "PelApp/Support/ModelHarness.hpp"
#include "PelApp/Views/Settings.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

using pelsupport::TempDir;
using pelsupport::writeText;

// A login item that answers with a fixed status and refuses when told to.
struct ScriptedLoginItem final : pelapp::LoginItem {
    // Starts unregistered, like a fresh install.
    pelapp::LoginItemStatus current = pelapp::LoginItemStatus::notRegistered;
    // When set, both calls throw this message instead of changing the status.
    std::optional<std::string> refusal;
    int registers = 0;
    int unregisters = 0;
    pelapp::LoginItemStatus status() const override { return current; }
    void registerItem() override {
        ++registers;
        // The throw comes before the status change, so a refused call leaves the previous status
        // in place, which the test checks after the refusal.
        if (refusal) throw std::runtime_error(*refusal);
        current = pelapp::LoginItemStatus::enabled;
    }
    void unregisterItem() override {
        ++unregisters;
        if (refusal) throw std::runtime_error(*refusal);
        current = pelapp::LoginItemStatus::notRegistered;
    }
};

TEST(LaunchAtLogin, ARefusalBecomesTheStatusLine) {
    pelapptest::ModelHarness h;
    ScriptedLoginItem item;
    // On success the status message stays "Ready".
    pelapp::setLaunchAtLogin(h.model, item, true);
    EXPECT_EQ(item.current, pelapp::LoginItemStatus::enabled);
    EXPECT_EQ(h.model.statusMessage, "Ready");

    item.refusal = "Operation not permitted";
    pelapp::setLaunchAtLogin(h.model, item, false);
    // The exception text is prefixed with "launch-at-login: " and becomes the model's status
    // message.
    EXPECT_EQ(h.model.statusMessage, "launch-at-login: Operation not permitted");
    EXPECT_EQ(item.current, pelapp::LoginItemStatus::enabled);
}

TEST(LaunchAtLogin, TheFileStandInKeepsItsStateInTheStateFolder) {
    TempDir tmp;
    // The state folder does not exist yet, and registering still succeeds.
    pelapp::FileLoginItem item(tmp / "state/login-item");
    EXPECT_EQ(item.status(), pelapp::LoginItemStatus::notRegistered);
    item.unregisterItem(); // nothing to remove is no failure
    item.registerItem();
    EXPECT_EQ(item.status(), pelapp::LoginItemStatus::enabled);
    item.unregisterItem();
    EXPECT_EQ(item.status(), pelapp::LoginItemStatus::notRegistered);

    // A regular file takes the place of the parent folder, so registering has to fail.
    writeText(tmp / "blocked", "a file where the folder should be");
    pelapp::FileLoginItem blocked(tmp / "blocked/login-item");
    EXPECT_THROW(blocked.registerItem(), std::exception);
    // A failed register leaves the item unregistered.
    EXPECT_EQ(blocked.status(), pelapp::LoginItemStatus::notRegistered);
}

} // namespace
