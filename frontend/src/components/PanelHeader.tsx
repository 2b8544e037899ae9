import type { ReactNode } from 'react';

const row = {
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'space-between',
  marginBottom: 16,
} as const;

/** A panel's title on the left, its controls on the right. */
export function PanelHeader({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div style={row}>
      <h2 style={{ fontSize: '1.1rem', fontWeight: 600 }}>{title}</h2>
      {children}
    </div>
  );
}
