import { observeElementRect, useVirtualizer, type Rect, type Virtualizer } from '@tanstack/react-virtual';
import { useEffect, useRef, type CSSProperties, type ReactNode } from 'react';

interface VirtualListProps<T> {
  items: readonly T[];
  /** Height of one row in CSS pixels; every row has the same. */
  rowHeight: number;
  /** Items side by side in one row (a grid); 1 for a list. */
  columns?: number;
  className?: string | undefined;
  rowClassName?: string | undefined;
  label?: string | undefined;
  itemKey: (item: T) => string;
  renderItem: (item: T, index: number) => ReactNode;
  /** Called when the last rows come into view, to read the next page. */
  onNearEnd?: (() => void) | undefined;
}

// A view that is not laid out yet (or a test document) reports no height; the
// list then shows a first screenful instead of nothing.
const FALLBACK: Rect = { width: 960, height: 560 };
function observeWithFallback(instance: Virtualizer<HTMLDivElement, Element>, cb: (rect: Rect) => void) {
  return observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : { width: rect.width || FALLBACK.width, height: FALLBACK.height }));
}

/**
 * A scrolling list that keeps only the rows in view in the document, so a
 * folder of 100 000 entries scrolls like one of ten.
 */
export function VirtualList<T>({
  items, rowHeight, columns = 1, className, rowClassName, label, itemKey, renderItem, onNearEnd,
}: VirtualListProps<T>) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const perRow = Math.max(1, Math.floor(columns));
  const rowCount = Math.ceil(items.length / perRow);
  const virtualizer = useVirtualizer({
    count: rowCount,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => rowHeight,
    overscan: 6,
    initialRect: FALLBACK,
    observeElementRect: observeWithFallback,
  });
  const rows = virtualizer.getVirtualItems();
  const lastShown = rows.at(-1)?.index ?? -1;

  const nearEnd = onNearEnd;
  useEffect(() => {
    if (nearEnd && rowCount > 0 && lastShown >= rowCount - 4) nearEnd();
  }, [nearEnd, lastShown, rowCount]);

  return (
    <div ref={scrollRef} className={className ? `vlist ${className}` : 'vlist'} role="list" aria-label={label}
      aria-rowcount={items.length} tabIndex={-1} style={{ '--columns': perRow } as CSSProperties}>
      <div className="vlist-body" style={{ height: virtualizer.getTotalSize() }}>
        {rows.map((row) => {
          const first = row.index * perRow;
          const slice = items.slice(first, first + perRow);
          return (
            <div key={row.key} className={rowClassName ? `vlist-row ${rowClassName}` : 'vlist-row'}
              style={{ transform: `translateY(${row.start}px)`, height: rowHeight }}>
              {slice.map((item, i) => (
                <div key={itemKey(item)} role="listitem" className="vlist-cell" aria-posinset={first + i + 1}>
                  {renderItem(item, first + i)}
                </div>
              ))}
            </div>
          );
        })}
      </div>
    </div>
  );
}
