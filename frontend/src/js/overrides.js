// ===== Temporary permissions: live overrides, revoke, manual grant =====
