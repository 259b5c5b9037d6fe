function c = keep_env(names)
  % An onCleanup that puts the environment variables names back as they
  % are now, set or not, however the caller ends.
  was_set = false(size(names));
  values = cell(size(names));
  for i = 1:numel(names)
    was_set(i) = system(['printenv ' names{i} ' >/dev/null']) == 0;
    values{i} = getenv(names{i});
  end
  c = onCleanup(@() restore(names, was_set, values));
end

function restore(names, was_set, values)
  for i = 1:numel(names)
    if was_set(i)
      setenv(names{i}, values{i});
    else
      unsetenv(names{i});
    end
  end
end
