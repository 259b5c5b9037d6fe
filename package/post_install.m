function post_install (desc)
  % Octave shows the help of a compiled function from the .m file of the
  % same name in its own folder, and pkg puts uartbox.mex in a folder of its
  % own: move the help file there. Left in the other folder, it would be
  % what a call of uartbox runs whenever that folder is the current one
  % (pkg test works in each folder in turn).
  mex = dir (fullfile (desc.archprefix, '*', 'uartbox.mex'));
  if (numel (mex) ~= 1)
    error ('uartbox: post_install: %d uartbox.mex under %s', numel (mex), desc.archprefix);
  end
  [ok, msg] = movefile (fullfile (desc.dir, 'uartbox.m'), mex.folder);
  if (~ok)
    error ('uartbox: post_install: %s', msg);
  end
end
