import { Fragment } from 'react';

/** A path's parts, each with the separator that ends it ("/home/", "u/", "file.exr"). */
export function pathBreaks(path: string): string[] {
  return path.match(/[^\\/]*[\\/]+|[^\\/]+$/g) ?? [];
}

/**
 * A local path that wraps only after a separator: each part keeps to one line
 * (a hyphen or a dot inside a folder's name is no place to break), unless the
 * part alone is wider than the line.
 */
export function PathText({ path }: { path: string }) {
  return (
    <>
      {pathBreaks(path).map((part, i) => (
        <Fragment key={i}>
          <span className="path-part">{part}</span>
          <wbr />
        </Fragment>
      ))}
    </>
  );
}
