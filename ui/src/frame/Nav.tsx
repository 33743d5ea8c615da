import type { MouseEvent, ReactNode } from 'react';
import { navigate, usePath } from '../router';

export const NAV_ITEMS: readonly { path: string; label: string }[] = [
  { path: '/jobs', label: 'Jobs' },
  { path: '/assistant', label: 'Assistant' },
  { path: '/spaces', label: 'Spaces' },
  { path: '/transfers', label: 'Transfers' },
  { path: '/dcc-setup', label: '3D apps' },
  { path: '/settings', label: 'Settings' },
];

/** A link that changes the screen without reloading the page. */
export function Link({ to, className, children }: { to: string; className?: string; children: ReactNode }) {
  const onClick = (e: MouseEvent<HTMLAnchorElement>) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(to);
  };
  return (
    <a href={to} className={className} onClick={onClick}>
      {children}
    </a>
  );
}

export function Nav() {
  const path = usePath();
  return (
    <nav className="nav" aria-label="Screens">
      {NAV_ITEMS.map((item) => {
        const active = path === item.path || path.startsWith(item.path + '/');
        return (
          <Link key={item.path} to={item.path} className={active ? 'nav-item nav-item-active' : 'nav-item'}>
            {item.label}
          </Link>
        );
      })}
    </nav>
  );
}
