// ===== Settings view: update row, language, sign-out, server, connection test, log file, preference switches =====
