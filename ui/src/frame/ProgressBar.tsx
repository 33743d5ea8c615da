import { useEffect, useRef } from 'react';

export function ProgressBar({ value, label }: { value: number; label?: string }) {
  // The width is set through the CSSOM: the policy forbids style attributes in markup.
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.style.setProperty('--progress', String(value));
  }, [value]);
  return (
    <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-label={label}
      aria-valuenow={Math.round(value * 100)} ref={ref}>
      <div className="progress-fill" />
    </div>
  );
}
