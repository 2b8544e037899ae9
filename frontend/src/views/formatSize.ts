const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** A byte count as "1.5 KB": two decimals at most, no trailing zeros; TB is the largest unit. */
export function formatSize(bytes: number): string {
  if (bytes === 0) return '0 B';
  const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), UNITS.length - 1);
  const value = parseFloat((bytes / Math.pow(1024, i)).toFixed(2));
  return `${value} ${UNITS[i]}`;
}
