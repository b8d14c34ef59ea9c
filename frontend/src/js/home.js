// ===== Home view: the connection card, setup checklist, live and attention cards, shared folders, protection switches =====
