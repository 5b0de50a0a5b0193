// Keeps the support archive non-empty.
