// What the bench is doing, on standard error: on a terminal one status line rewritten in place at
// every step; into a file or pipe one plain line per scenario, and no control codes.
#pragma once

#include <string>

// A scenario begins.
void inizioScenario(const std::string &nome);
// A step within it (shown on a terminal only).
void progresso(const std::string &passo);
// Clears the status line before the report.
void fineProgresso();
