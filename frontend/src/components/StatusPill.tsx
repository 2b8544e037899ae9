export function StatusPill({
  isConnected,
  remoteId,
}: {
  isConnected: boolean;
  remoteId: string | null;
}) {
  return (
    <div className={`status-indicator ${isConnected ? 'connected' : 'disconnected'}`}>
      <span className="dot" />
      <span>{isConnected ? `Connected to ${remoteId}` : 'Not connected'}</span>
    </div>
  );
}
