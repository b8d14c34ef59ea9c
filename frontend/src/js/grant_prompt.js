// ===== The permission request modal =====
