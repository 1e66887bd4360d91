/*
 * Checks the commands the host offers by name, with arguments as a JSON object. A good call gives
 * status Ok and a value; a bad one gives a status for its kind, an error text and no value.
 */
#include "host/HostCommands.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace tavorin;

namespace {

// Compares the whole list, so adding or renaming a command must be matched here.
TEST(HostCommandsTest, offers_exactly_greet) { EXPECT_EQ(HostCommands::commands(), QStringList{"greet"}); }

TEST(HostCommandsTest, greet_says_hello_and_that_the_host_greets) {
    const auto result = HostCommands::invoke("greet", {{"name", "abc"}});
    ASSERT_EQ(result.status, HostCommands::Status::Ok);
    const QString text = result.value.toString();
    EXPECT_TRUE(text.startsWith("Hello, abc!")) << text.toStdString();
    EXPECT_TRUE(text.contains("host"));
}

struct BadCall {
    const char *label;
    QString command;
    QJsonObject args;
    HostCommands::Status status;
};

// The cases run as separate tests, so one failure does not hide the rest.
class HostCommandsErrorTest : public ::testing::TestWithParam<BadCall> {};

TEST_P(HostCommandsErrorTest, refuses_bad_calls_without_an_answer) {
    const auto result = HostCommands::invoke(GetParam().command, GetParam().args);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_TRUE(result.value.isUndefined() || result.value.isNull());
    EXPECT_FALSE(result.error.isEmpty());
}

// Labels become test names, so they must be unique and use only letters, digits and underscores.
// The unknown command has a valid name argument, so only the command can be at fault.
INSTANTIATE_TEST_SUITE_P(
    Calls, HostCommandsErrorTest,
    ::testing::Values(BadCall{"missing_name", "greet", {}, HostCommands::Status::ArgumentError},
                      BadCall{"number_name", "greet", {{"name", 3}}, HostCommands::Status::ArgumentError},
                      BadCall{"null_name", "greet", {{"name", QJsonValue::Null}}, HostCommands::Status::ArgumentError},
                      BadCall{"array_name", "greet", {{"name", QJsonArray{"a"}}}, HostCommands::Status::ArgumentError},
                      BadCall{"unknown_command", "open", {{"name", "abc"}}, HostCommands::Status::UnknownCommand}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
