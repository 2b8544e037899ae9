import type { ReactNode } from 'react';

/** The dashed box a view shows while it has nothing to show. */
export function Placeholder({ icon, children }: { icon?: ReactNode; children: ReactNode }) {
  return (
    <div className="viewer-placeholder">
      {icon}
      {children}
    </div>
  );
}
