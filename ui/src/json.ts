// Reading JSON whose members may come in another form than expected.

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The members of a JSON object; none for null, a list or a scalar. */
export function objectMembers(v: unknown): [string, unknown][] {
  return isRecord(v) ? Object.entries(v) : [];
}
