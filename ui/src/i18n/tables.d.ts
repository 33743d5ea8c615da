// A locale's flat table (key → text), built from texts.json by the page's build.
declare module 'virtual:texts/*' {
  const table: Readonly<Record<string, string>>;
  export default table;
}
