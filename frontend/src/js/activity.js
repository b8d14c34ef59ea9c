// ===== Activity timeline: live rows, replay merge, filters, clear cursor =====
