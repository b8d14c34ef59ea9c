// ===== Sign-in by password, token and browser; the pairing modal =====
