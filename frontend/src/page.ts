// Leaving a session means starting the whole page afresh.
export function reloadPage(): void {
  window.location.reload();
}
