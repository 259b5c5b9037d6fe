function post_install (desc)
  % Octave shows the help of a compiled function from the .m file of the
  % same name in its own folder, and pkg puts uartbox.mex (and its helper
  % uartboxdevice.mex) in a folder of its own: move the help files there.
  % Left in the other folder, uartbox.m would be what a call of uartbox runs
  % whenever that folder is the current one (pkg test works in each folder
  % in turn), and the helper would have no help, which pkg's index of the
  % package's help texts warns about.
  mex = dir (fullfile (desc.archprefix, '*', 'uartbox.mex'));
  if (numel (mex) ~= 1)
    error ('uartbox: post_install: %d uartbox.mex under %s', numel (mex), desc.archprefix);
  end
  for name = {'uartbox.m', 'uartboxdevice.m'}
    [ok, msg] = movefile (fullfile (desc.dir, name{1}), mex.folder);
    if (~ok)
      error ('uartbox: post_install: %s', msg);
    end
  end
  % The port object's engine goes the other way: into the private folder
  % beside uartboxport.m, where only the toolbox's own files reach it.
  private = fullfile (desc.dir, 'private');
  if (~exist (private, 'dir'))
    mkdir (private);
  end
  [ok, msg] = movefile (fullfile (mex.folder, 'uartboxengine.mex'), private);
  if (~ok)
    error ('uartbox: post_install: %s', msg);
  end
end
