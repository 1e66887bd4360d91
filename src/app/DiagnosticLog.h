#pragma once

#include <QString>

namespace tavorin {

// The diagnostic log: every Qt message (the tavorin.* categories among them) goes to stderr and
// to <profile>/logs/tavorin.log. When the file would pass `maxBytes`, it becomes tavorin.log.1
// (older ones shift up to `keep`) and a new file starts. Safe to call from any thread once
// installed; install it once, early in main(). The folder and the files are its owner's only.
struct DiagnosticLogOptions {
    QString directory;
    qint64 maxBytes = 4 * 1024 * 1024;
    int keep = 3;
    bool toStderr = true;
};

void installDiagnosticLog(const DiagnosticLogOptions &options);

// Restores Qt's default message handler and closes the file.
void uninstallDiagnosticLog();

// The path of the current log file, empty when none is installed.
QString diagnosticLogPath();

} // namespace tavorin
